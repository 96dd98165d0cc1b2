// The SMTP conversation, over libcurl: TLS from the first byte on port 465,
// STARTTLS required on every other port (curl refuses to go on in clear text),
// AUTH PLAIN only when a user name is set.
//
// libcurl runs the whole conversation in one call, so the step that failed is
// read from the commands it sent: its debug hook sees each command line, of
// which only the verb (and the address of RCPT TO) is kept. The hook never
// logs anything and never keeps an AUTH line or its answer: they carry the
// credentials.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/notify/email.h"

namespace qv::notify {

namespace {

constexpr long kDialSeconds = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the debug hook learnt of the conversation.
struct trace {
  bool greeted = false;     // the server said anything
  bool startTLS = false;    // STARTTLS was sent
  std::string last;         // verb of the last command sent
  std::string rcpt;         // address of the last RCPT TO
  bool inData = false;      // the server accepted DATA: the message is being sent
  bool wantAuth = false;    // a user name is set
  bool authSent = false;
  bool noAuth = false;      // MAIL went out without the authentication asked for
};

std::string verbOf(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && line[end] != ' ' && line[end] != '\r' && line[end] != '\n') ++end;
  std::string v = AsciiLower(line.substr(0, end));
  static const char* known[] = {"ehlo", "helo", "starttls", "auth", "mail", "rcpt", "data", "quit", "rset", "noop"};
  for (const char* k : known) {
    if (v == k) return v;
  }
  return "";  // continuation lines (such as an AUTH response) are not commands
}

int debugHook(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<trace*>(user);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_IN) {
    t->greeted = true;
    if (t->last == "data" && HasPrefix(line, "354")) t->inData = true;
  } else if (type == CURLINFO_HEADER_OUT) {
    std::string verb = verbOf(line);
    // QUIT (sent when curl closes the connection) and the like do not
    // move the step a failure belongs to.
    if (verb.empty() || verb == "quit" || verb == "rset" || verb == "noop") return 0;
    t->last = verb;
    if (verb == "starttls") t->startTLS = true;
    if (verb == "auth") t->authSent = true;
    if (verb == "mail" && t->wantAuth && !t->authSent) t->noAuth = true;
    if (verb == "rcpt") {
      size_t lt = line.find('<'), gt = line.rfind('>');
      t->rcpt = lt != std::string_view::npos && gt != std::string_view::npos && gt > lt
                    ? std::string(line.substr(lt + 1, gt - lt - 1))
                    : std::string();
    }
  }
  return 0;
}

// The TCP connection is made here, not by curl, so that it has a limit of
// its own (kDialSeconds) apart from the conversation's.
struct dialer {
  std::chrono::seconds limit;
  bool connected = false;
  std::string error;  // why the connection failed
};

curl_socket_t openHook(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* d = static_cast<dialer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr->protocol);
  if (fd < 0) {
    d->error = fmt::format("socket: {}", std::strerror(errno));
    return CURL_SOCKET_BAD;
  }
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr->family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr->family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
  }
  std::string where = addr->family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  int rc = ::connect(fd, &addr->addr, addr->addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(d->limit).count()));
    if (n == 0) {
      errno = ETIMEDOUT;
    } else {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      errno = soerr;
      rc = soerr == 0 ? 0 : -1;
    }
  }
  if (rc != 0) {
    d->error = fmt::format("dial tcp {}: {}", where, std::strerror(errno));
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  d->connected = true;
  return fd;
}

int sockoptHook(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Ends the transfer when the server let the conversation reach MAIL without
// the authentication a user name asks for (curl goes on without it).
int progressHook(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<trace*>(user)->noAuth ? 1 : 0;
}

struct reader {
  const std::string* msg;
  size_t off = 0;
};

size_t readHook(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<reader*>(user);
  size_t want = std::min(size * n, r->msg->size() - r->off);
  std::memcpy(buf, r->msg->data() + r->off, want);
  r->off += want;
  return want;
}

struct easyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

Result<std::string> smtpURL(const EmailSettings& s, bool implicitTLS) {
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  if (curl_url_set(u.get(), CURLUPART_SCHEME, implicitTLS ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) {
    return Fail(fmt::format("invalid host {}", Quote(s.host)));
  }
  if (curl_url_set(u.get(), CURLUPART_PORT, s.port.c_str(), 0) != CURLUE_OK) {
    return Fail(fmt::format("invalid port {}", Quote(s.port)));
  }
  // The path is the name curl introduces itself with (EHLO).
  curl_url_set(u.get(), CURLUPART_PATH, "/localhost", 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return Fail("invalid server address");
  std::string url(out);
  curl_free(out);
  return url;
}

}  // namespace

Status smtpSend(const EmailSettings& s, const std::vector<std::string>& recipients, const std::string& message,
                const std::string& caFile, std::chrono::seconds limit) {
  globalInit();
  bool implicitTLS = s.port == "465";
  auto url = smtpURL(s, implicitTLS);
  if (!url) return FailWrap(url.error(), "smtp dial");
  if (hasControl(s.from)) return Fail("smtp mail from: invalid address");
  std::unique_ptr<curl_slist, slistDeleter> rcpts;
  for (const auto& r : recipients) {
    if (hasControl(r)) return Fail(fmt::format("smtp rcpt {}: invalid address", Quote(r)));
    rcpts.reset(curl_slist_append(rcpts.release(), ("<" + r + ">").c_str()));
  }

  std::unique_ptr<CURL, easyDeleter> c(curl_easy_init());
  if (!c) return Fail("smtp dial: cannot start the SMTP client");
  CURL* h = c.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  trace t;
  t.wantAuth = !s.user.empty();
  reader rd{&message};
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  dialer dial{std::min(std::chrono::seconds(kDialSeconds), limit), false, {}};
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openHook);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &dial);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, sockoptHook);
  // The conversation's limit covers the greeting, TLS and authentication
  // too, which curl counts as part of connecting.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!s.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.pass.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + s.from + ">").c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readHook);
  curl_easy_setopt(h, CURLOPT_READDATA, &rd);
  // The hook only sees the conversation; verbose output goes nowhere else.
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debugHook);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressHook);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};

  std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  if (!dial.connected) return Fail("smtp dial: " + (dial.error.empty() ? cause : dial.error));
  if (rc == CURLE_USE_SSL_FAILED) return Fail("smtp server offers no TLS — refusing cleartext send");
  if (t.noAuth) return Fail("smtp auth: server offers no AUTH");
  if (rc == CURLE_LOGIN_DENIED || t.last == "auth") return Fail("smtp auth: " + cause);
  if (t.inData) return Fail(cause);
  if (t.last == "mail") return Fail("smtp mail from: " + cause);
  if (t.last == "rcpt") return Fail(fmt::format("smtp rcpt {}: {}", t.rcpt, cause));
  if (t.last == "data") return Fail("smtp data: " + cause);
  if (t.startTLS) return Fail("starttls: " + cause);
  return Fail("smtp handshake: " + cause);
}

}  // namespace qv::notify
