// The console's HTTP listener.
#include "internal/daemon/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/daemon/head.h"

namespace qv::daemon {

namespace {

class emptyRouter : public RequestHandler {
 public:
  void Serve(const httplib::Request&, httplib::Response& res) override {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }
};

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class connectionThreads : public httplib::TaskQueue {
 public:
  connectionThreads(size_t limit, std::function<void()> onFull)
      : st_(std::make_shared<state>()), limit_(limit), onFull_(std::move(onFull)) {}
  ~connectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(st_->mu);
      while (st_->active >= limit_) {
        if (onFull_) {
          lock.unlock();
          onFull_();
          lock.lock();
        }
        st_->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return st_->active < limit_; });
      }
      ++st_->active;
    }
    std::thread([st = st_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(st->mu);
      --st->active;
      st->cv.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->active == 0; });
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    size_t active = 0;
  };
  std::shared_ptr<state> st_;
  size_t limit_;
  std::function<void()> onFull_;
};

using Clock = std::chrono::steady_clock;

// One open connection as the server's table knows it. The serving thread owns
// it; `busy`, `since` and `cut` change under the table's lock, which eviction
// holds while it cuts the socket.
struct conn {
  int fd = -1;
  std::string addr;
  bool busy = false;                // a request of it is being answered
  bool cut = false;                 // evicted: no longer counted for its address
  Clock::time_point since;          // when it began waiting for its current request
  Clock::time_point deadline;       // its current request must be read by then
  bool drop = false;                // its input is left unread: close after the answer
  RequestHead head;                 // of its current request, as far as read
};

// The headers every answer carries: no framing, no content sniffing.
const std::pair<const char*, const char*> kAnswerHeaders[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
};

// The connection of the request this thread serves.
thread_local conn* current = nullptr;

std::string numericAddr(const sockaddr_storage& ss, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  return buf;
}

// Waits until fd has one of events (or an error or hang-up) for at most
// `limit`; false when the time ran out.
bool waitFd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next read or write reports it
  }
}

// The socket of one connection as the HTTP library reads and writes it: reads
// wait at most the read timeout each and never past the request's deadline.
// Every byte of a request's head passes the connection's RequestHead; once
// the head crosses a bound, reading fails and the library's own answer is
// swallowed, so the listener answers for it.
class connStream : public httplib::Stream {
 public:
  connStream(conn& c, std::string peer, int peerPort) : c_(c), peer_(std::move(peer)), peerPort_(peerPort) {}

  bool is_readable() const override { return pending() || waitFd(c_.fd, POLLIN, readWait()); }
  bool is_writable() const override { return waitFd(c_.fd, POLLOUT, kWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (overHead()) return -1;
    const ssize_t n = readSome(ptr, size);
    for (ssize_t i = 0; i < n && c_.head.Where() == RequestHead::kReading; ++i) c_.head.Take(ptr[i]);
    return overHead() ? -1 : n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (overHead()) return static_cast<ssize_t>(size);
    return writeOut(ptr, size);
  }

  // Writes to the client whatever the head's state.
  ssize_t writeOut(const char* ptr, size_t size) {
    if (!waitFd(c_.fd, POLLOUT, kWriteTimeout)) return -1;
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_;
    port = peerPort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = numericAddr(ss, port);
  }
  socket_t socket() const override { return c_.fd; }

  // Bytes of a next request already read.
  bool pending() const { return off_ < len_; }

  // The head of the current request crossed a bound.
  bool overHead() const {
    const auto w = c_.head.Where();
    return w == RequestHead::kLineTooLong || w == RequestHead::kHeadersTooLarge;
  }

 private:
  ssize_t readSome(char* ptr, size_t size) {
    if (!pending()) {
      if (readWait().count() <= 0 || !waitFd(c_.fd, POLLIN, readWait())) return -1;
      if (size >= sizeof buf_) return recvSome(ptr, size);
      const ssize_t n = recvSome(buf_, sizeof buf_);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  static constexpr std::chrono::milliseconds kReadTimeout{5000};
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};

  std::chrono::milliseconds readWait() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c_.deadline - Clock::now());
    return std::min(left, kReadTimeout);
  }
  ssize_t recvSome(char* p, size_t n) {
    ssize_t r;
    do {
      r = ::recv(c_.fd, p, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  conn& c_;
  std::string peer_;
  int peerPort_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

}  // namespace

httplib::TaskQueue* NewConnectionThreads(size_t limit, std::function<void()> onFull) {
  return new connectionThreads(limit, std::move(onFull));
}

std::shared_ptr<RequestHandler> NewEmptyRouter() { return std::make_shared<emptyRouter>(); }

Result<std::pair<std::string, int>> SplitListenAddr(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Failf("address {}: too many colons in address", addr);
  }
  auto p = ParseDecimal(port);
  if (port.empty() || port[0] == '+' || port[0] == '-' || !p || *p > 65535) {
    return Failf("address {}: invalid port", addr);
  }
  if (host.empty()) host = "0.0.0.0";
  return std::pair{host, static_cast<int>(*p)};
}

// The HTTP library's server with the connection loop of our own: each
// request has a deadline for its headers and body, each peer address a bound
// on its open connections, and a body the handler would refuse is never read.
class consoleHTTP : public httplib::Server {
 public:
  consoleHTTP(std::shared_ptr<RequestHandler> handler, ConsoleLimits limits)
      : handler_(std::move(handler)), limits_(limits) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      if (current) setBusy(*current, true);
      handler_->Serve(req, res);
    };
    Get(".*", serve);
    Post(".*", serve);
    Put(".*", serve);
    Patch(".*", serve);
    Delete(".*", serve);
    Options(".*", serve);
    new_task_queue = [this] { return NewConnectionThreads(limits_.threads, [this] { evictOne(); }); };
    // The library's default adds SO_REUSEPORT, with which a second server
    // binds the same address and the kernel splits the connections.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    httplib::Headers defaults;
    for (const auto& [name, value] : kAnswerHeaders) defaults.emplace(name, value);
    set_default_headers(std::move(defaults));
    set_payload_max_length(kFormBodyLimit);
    set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (admit(req, res) != admission::refused) return 100;
      if (current) current->drop = true;
      return res.status;
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const admission a = admit(req, res);
      if (a == admission::serve) return HandlerResponse::Unhandled;
      if (current) current->drop = true;
      if (a == admission::serveWithoutBody) {
        if (current) setBusy(*current, true);
        handler_->Serve(req, res);
      }
      return HandlerResponse::Handled;
    });
  }

  // A longer queue of connections not yet accepted than the library's five.
  void WidenBacklog() { ::listen(svr_sock_, 512); }

 private:
  enum class admission {
    serve,             // body (within its limit) and handler as usual
    serveWithoutBody,  // the handler runs; the body is never read
    refused,           // the answer is set
  };

  // What becomes of a request whose headers are in.
  admission admit(const httplib::Request& req, httplib::Response& res) {
    // The body's length as the client framed it, read from the bytes it
    // sent (the library takes the first of several Content-Length headers,
    // and reads "1e9" as 1).
    const RequestHead* head = current ? &current->head : nullptr;
    if (head && head->LengthInvalid()) {
      res.status = 400;
      res.set_content("400 bad request: invalid Content-Length\n", "text/plain; charset=utf-8");
      return admission::refused;
    }
    if (!handler_->Admit(req, res)) return admission::refused;
    if (req.has_header("Transfer-Encoding")) {
      res.status = 411;
      res.set_content("411 length required\n", "text/plain; charset=utf-8");
      return admission::refused;
    }
    const uint64_t length = head ? head->Length().value_or(0) : 0;
    if (length > kFormBodyLimit || (length > 0 && length > handler_->BodyLimit(req) && handler_->BodyLimit(req) > 0)) {
      res.status = 413;
      res.set_content("413 request body too large\n", "text/plain; charset=utf-8");
      return admission::refused;
    }
    // A path that takes no body is answered without reading it (every
    // path answers every method); so is a method the library reads no body
    // for, and a body without a length (which the library would read to the
    // end of the connection): what follows the head is neither body nor a
    // next request.
    const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    if (bodyMethod && head && !head->Length()) return admission::serveWithoutBody;
    if (length > 0 && (handler_->BodyLimit(req) == 0 || !bodyMethod)) return admission::serveWithoutBody;
    return admission::serve;
  }

  bool process_and_close_socket(socket_t sock) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int peerPort = 0;
    std::string peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer = numericAddr(ss, peerPort);
    conn c;
    c.fd = sock;
    c.addr = peer;
    c.since = Clock::now();
    if (!enter(c)) {
      ::close(sock);
      return false;
    }
    current = &c;
    connStream strm(c, peer, peerPort);
    bool ok = true;
    for (size_t left = keep_alive_max_count_; left > 0 && ok && !c.drop; --left) {
      if (!strm.pending() && !awaitRequest(sock)) break;
      c.deadline = Clock::now() + limits_.requestDeadline;
      c.head = RequestHead{};
      bool closed = false;
      ok = process_request(strm, left == 1, closed, nullptr);
      setBusy(c, false);
      if (strm.overHead()) {
        answerOverHead(strm, c.head.Where());
        c.drop = true;
      }
      if (closed) break;
    }
    current = nullptr;
    if (c.drop) {
      // While it lingers the connection still counts for its address, and
      // it is the first one cut when every thread is taken or its address
      // is at its bound.
      {
        std::lock_guard lock(mu_);
        c.since = Clock::time_point{};
      }
      lingerClose(sock);
    }
    leave(c);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // The answer to a head that crossed its bound, written in place of the
  // library's; the rest of the head is never read.
  static void answerOverHead(connStream& strm, RequestHead::Progress p) {
    const bool line = p == RequestHead::kLineTooLong;
    const std::string body = line ? "414 request line too long\n" : "431 request header fields too large\n";
    std::string out = line ? "HTTP/1.1 414 URI Too Long\r\n" : "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    for (const auto& [name, value] : kAnswerHeaders) out += std::string(name) + ": " + value + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = strm.writeOut(out.data() + at, out.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // Waits for the first byte of the next request, at most the keep-alive
  // time, while the server runs.
  bool awaitRequest(int sock) {
    const auto end = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      const auto now = Clock::now();
      if (now >= end) return false;
      const auto slice = std::min<Clock::duration>(end - now, std::chrono::milliseconds(100));
      if (waitFd(sock, POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
                                    std::chrono::milliseconds(1))) {
        return true;
      }
    }
    return false;
  }

  // After an answer whose request was left unread: the answer goes out, what
  // the client still sends is read and thrown away for a short while, so the
  // close does not reset the connection before the client has the answer.
  static void lingerClose(int sock) {
    ::shutdown(sock, SHUT_WR);
    const auto end = Clock::now() + std::chrono::seconds(2);
    char sink[16384];
    while (Clock::now() < end) {
      if (!waitFd(sock, POLLIN, std::chrono::milliseconds(200))) continue;
      if (::recv(sock, sink, sizeof sink, 0) <= 0) return;
    }
  }

  // Counts a new connection for its address. At the address's bound, the
  // address's connection that has waited longest for (or been slowest to
  // send) its request is cut for it; when every one of them is being
  // answered, the new one is refused.
  bool enter(conn& c) {
    std::lock_guard lock(mu_);
    if (perAddr_[c.addr] >= limits_.perAddress) {
      conn* oldest = longestWaiting(&c.addr);
      if (!oldest) return false;
      cut(*oldest);
    }
    ++perAddr_[c.addr];
    open_.push_back(&c);
    return true;
  }

  void leave(conn& c) {
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), &c));
    if (!c.cut) uncount(c);
  }

  void setBusy(conn& c, bool busy) {
    std::lock_guard lock(mu_);
    c.busy = busy;
    if (!busy) c.since = Clock::now();
  }

  // Every connection thread is taken: the connection that has waited longest
  // for (or been slowest to send) its request is cut, so a new client gets a
  // thread.
  void evictOne() {
    std::lock_guard lock(mu_);
    if (conn* oldest = longestWaiting(nullptr)) cut(*oldest);
  }

  // Of the connections not being answered and not yet cut (of one address
  // when given), the one that has waited longest; mu_ held.
  conn* longestWaiting(const std::string* addr) const {
    conn* oldest = nullptr;
    for (conn* c : open_) {
      if (c->busy || c->cut || (addr && c->addr != *addr)) continue;
      if (!oldest || c->since < oldest->since) oldest = c;
    }
    return oldest;
  }

  // Ends a connection from outside its thread, which sees its socket fail
  // and closes it; it no longer counts for its address. mu_ held.
  void cut(conn& c) {
    c.cut = true;
    uncount(c);
    ::shutdown(c.fd, SHUT_RDWR);
  }

  void uncount(const conn& c) {
    if (--perAddr_[c.addr] == 0) perAddr_.erase(c.addr);
  }

  std::shared_ptr<RequestHandler> handler_;
  ConsoleLimits limits_;
  std::mutex mu_;
  std::vector<conn*> open_;
  std::map<std::string, size_t> perAddr_;
};

ConsoleServer::ConsoleServer(std::string addr, std::shared_ptr<RequestHandler> handler, ConsoleLimits limits)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      server_(std::make_unique<consoleHTTP>(handler_, limits)) {}

ConsoleServer::~ConsoleServer() {
  Shutdown(std::chrono::milliseconds(5000));
  if (thread_.joinable()) thread_.join();
}

void ConsoleServer::Start() { thread_ = std::thread([this] { listen(); }); }

void ConsoleServer::listen() {
  if (auto st = serve(); !st) {
    port_ = 0;
    log::Printf("ERROR: HTTP web console listener: {}", st.error().message());
  }
  finish();
}

Status ConsoleServer::Serve() {
  auto st = serve();
  finish();
  return st;
}

Status ConsoleServer::serve() {
  auto hp = SplitListenAddr(addr_);
  if (!hp) return Fail("listen tcp " + addr_ + ": " + hp.error().message());
  const auto& [host, want] = *hp;
  errno = 0;
  int port = want == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, want) ? want : -1);
  if (port < 0) {
    const int e = errno;
    return Failf("listen tcp {}: bind: {}", addr_, e ? errnoText(e) : "cannot listen on this address");
  }
  server_->WidenBacklog();
  port_ = port;
  {
    std::lock_guard lock(mu_);
    state_ = kServing;
  }
  cv_.notify_all();
  if (!stopping_ && !server_->listen_after_bind()) {
    return Failf("accept tcp {}: the listening socket failed", addr_);
  }
  return {};
}

void ConsoleServer::finish() {
  {
    std::lock_guard lock(mu_);
    state_ = kEnded;
  }
  cv_.notify_all();
}

bool ConsoleServer::WaitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [this] { return state_ != kStarting; });
  return state_ == kServing;
}

bool ConsoleServer::Shutdown(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  stopping_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (state_ != kEnded) {
    // stop() acts only on a running server, and must be called once: the
    // listener may still be between binding and serving.
    if (!stopCalled_ && server_->is_running()) {
      server_->stop();
      stopCalled_ = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  lock.unlock();
  thread_.join();
  return true;
}

}  // namespace qv::daemon
