// The console's HTTP listener.
#include "internal/daemon/console.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/strings.h"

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
  explicit connectionThreads(size_t limit) : st_(std::make_shared<state>()), limit_(limit) {}
  ~connectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return st_->active < limit_; });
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
};

}  // namespace

httplib::TaskQueue* NewConnectionThreads(size_t limit) { return new connectionThreads(limit); }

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

ConsoleServer::ConsoleServer(std::string addr, std::shared_ptr<RequestHandler> handler)
    : addr_(std::move(addr)), handler_(std::move(handler)) {
  auto serve = [h = handler_](const httplib::Request& req, httplib::Response& res) { h->Serve(req, res); };
  server_.Get(".*", serve);
  server_.Post(".*", serve);
  server_.Put(".*", serve);
  server_.Patch(".*", serve);
  server_.Delete(".*", serve);
  server_.Options(".*", serve);
  server_.new_task_queue = [] { return NewConnectionThreads(); };
}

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
  int port = want == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, want) ? want : -1);
  if (port < 0) {
    const int e = errno;
    return Failf("listen tcp {}: bind: {}", addr_, e ? errnoText(e) : "cannot listen on this address");
  }
  port_ = port;
  {
    std::lock_guard lock(mu_);
    state_ = kServing;
  }
  cv_.notify_all();
  if (!stopping_ && !server_.listen_after_bind()) {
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
    if (!stopCalled_ && server_.is_running()) {
      server_.stop();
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
