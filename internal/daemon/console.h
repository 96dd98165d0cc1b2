// The console's HTTP listener: a cpp-httplib server that hands every request,
// whatever its method and path, to the request handler the run command gives
// (the console's router). Until the console pages exist the handler is the
// empty router, which answers 404 to everything.
//
// Ownership: the server shares the handler; the handler borrows whatever it
// uses (database handles), which must outlive Shutdown. The listener runs on
// a thread of its own from Start until Shutdown, or until serving fails.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace qv::daemon {

// The most body bytes a request may carry unless its handler says otherwise:
// enough for any of the console's forms.
inline constexpr size_t kFormBodyLimit = 64 * 1024;

// The console's request handler (its router). Called from the server's
// worker threads, several at once.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void Serve(const httplib::Request& req, httplib::Response& res) = 0;
  // Called once the request's headers are in, before its body is read: false
  // when the request is refused, with the answer set in res (then the body is
  // never read and Serve does not run). Default: every request is admitted.
  virtual bool Admit(const httplib::Request&, httplib::Response&) { return true; }
  // The most body bytes this request may carry, at most kFormBodyLimit; a
  // longer body is refused with 413 before any of it is read. 0: its path
  // takes no body, and the request is served without reading one.
  virtual size_t BodyLimit(const httplib::Request&) const { return kFormBodyLimit; }
  // The service is stopping: background work the handler started ends early
  // (it is waited for when the handler is destroyed). Default: nothing.
  virtual void Stop() {}
};

// The server's task queue: every connection on a thread of its own, at most
// `limit` at once. When all are taken, onFull (when given) is asked, every
// 100 ms, to free one (the server cuts its longest-waiting connection that is
// not being answered); further connections wait to be accepted meanwhile.
httplib::TaskQueue* NewConnectionThreads(size_t limit = 256, std::function<void()> onFull = {});

// What one client may take of the console server.
struct ConsoleLimits {
  // From the first byte of a request to the end of its headers and body; a
  // client that is slower is cut off, however often it sends a byte.
  std::chrono::milliseconds requestDeadline{10000};
  // Connections open at once from one peer address. A new one beyond it
  // takes the place of the address's connection that has waited longest for
  // its request; when all of them are being answered, it is closed at once.
  size_t perAddress = 32;
  // Connections served at once (one thread each).
  size_t threads = 256;
};

// Every path: 404.
std::shared_ptr<RequestHandler> NewEmptyRouter();

// "host:port", "[v6]:port" or ":port" (every IPv4 interface) as host and
// port; an address without a port, or with a port that is not 0..65535,
// is an error.
Result<std::pair<std::string, int>> SplitListenAddr(const std::string& addr);

class consoleHTTP;

// The listening socket is bound without SO_REUSEPORT, so a second server on a
// taken address fails instead of sharing its connections. Every answer
// carries the headers that forbid framing and content sniffing.
class ConsoleServer {
 public:
  ConsoleServer(std::string addr, std::shared_ptr<RequestHandler> handler, ConsoleLimits limits = {});
  // Shuts down and waits for the listener.
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Serves on the calling thread until serving fails or Shutdown; returns the
  // failure ("listen tcp <addr>: bind: <cause>" for an address in use).
  Status Serve();
  // Starts the listener thread. When listening or serving fails (the address
  // in use, a bad address), it logs "ERROR: HTTP web console listener: <cause>"
  // and ends; the caller goes on without a console.
  void Start();
  // The port bound (for ":0"), 0 until bound or after a failure.
  int Port() const { return port_.load(); }
  // Waits until the listener is serving or has failed; true when serving.
  bool WaitReady(std::chrono::milliseconds limit);
  // Stops accepting and lets open requests finish, waiting up to `limit` for
  // the listener to end; true when it ended in time. The listener is joined
  // by a later call or the destructor either way.
  bool Shutdown(std::chrono::milliseconds limit);

 private:
  void listen();
  Status serve();
  void finish();

  enum State { kStarting, kServing, kEnded };

  std::string addr_;
  std::shared_ptr<RequestHandler> handler_;
  std::unique_ptr<consoleHTTP> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  bool stopCalled_ = false;  // only Shutdown's caller touches it
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kStarting;  // guarded by mu_
};

}  // namespace qv::daemon
