#include "internal/httpc/httpc.h"

#include "internal/httpc/exchange.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "internal/base/strings.h"

namespace qv::httpc {

namespace {

struct sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
  Headers headers;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<sink*>(user);
  const size_t len = size * n;
  const size_t room = s->max - s->body.size();
  if (len > room) {
    s->body.append(data, room);
    s->truncated = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  s->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<sink*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (HasPrefix(line, "HTTP/")) {
    s->headers.clear();  // a new answer (after an interim 100 Continue)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    s->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                            std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

// The class of a transport failure, in the words the hub client's
// explanations look for.
std::string_view failureClass(CURLcode rc, long osErrno) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no such host";
    case CURLE_COULDNT_CONNECT:
      return osErrno == ECONNREFUSED ? "connection refused" : "cannot connect (connection refused or unreachable)";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "certificate not trusted";
    default:
      return "transfer failed";
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

Handle newHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Handle(curl_easy_init(), &curl_easy_cleanup);
}

void setCommon(CURL* c, const std::string& url, const Options& opt, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
}

std::string WithoutUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool SecureOrLocal(std::string_view url) {
  std::string u(TrimSpace(url));
  for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.starts_with("https://")) return true;
  if (!u.starts_with("http://")) return false;
  std::string_view rest = std::string_view(u).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (host == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

Error transportError(std::string_view verb, std::string_view url, CURL* c, CURLcode rc, const char* errbuf) {
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  return Error(fmt::format("{} {}: {}: {}", verb, WithoutUserInfo(url), failureClass(rc, osErrno),
                           errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

Result<Response> Do(const Request& req, const Options& opt) {
  const std::string verb = lower(req.method);
  Handle h = newHandle();
  if (!h) return Failf("{} {}: cannot start a request", verb, WithoutUserInfo(req.url));
  sink s;
  s.max = opt.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrs(nullptr, &curl_slist_free_all);
  for (const auto& [k, v] : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:"
    // would remove it).
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(hdrs.get(), line.c_str());
    if (!next) return Failf("{} {}: cannot start a request", verb, WithoutUserInfo(req.url));
    (void)hdrs.release();
    hdrs.reset(next);
  }
  if (verb == "post") {
    // No "Expect: 100-continue" pause before the body.
    curl_slist* next = curl_slist_append(hdrs.get(), "Expect:");
    if (!next) return Failf("{} {}: cannot start a request", verb, WithoutUserInfo(req.url));
    (void)hdrs.release();
    hdrs.reset(next);
  }
  CURL* c = h.get();
  setCommon(c, req.url, opt, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  if (verb == "post") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (verb != "get") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s.truncated)) {
    return std::unexpected(transportError(verb, req.url, c, rc, errbuf));
  }
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.Status);
  r.Body = std::move(s.body);
  r.Truncated = s.truncated;
  r.headers = std::move(s.headers);
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port);
    const std::string host(ip);
    r.RemoteAddr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  return r;
}

Result<Response> Get(std::string_view url, const Options& opt) {
  Request req;
  req.url = std::string(url);
  return Do(req, opt);
}

}  // namespace qv::httpc
