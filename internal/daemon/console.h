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
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace qv::daemon {

// The console's request handler (its router). Called from the server's
// worker threads, several at once.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void Serve(const httplib::Request& req, httplib::Response& res) = 0;
  // The service is stopping: background work the handler started ends early
  // (it is waited for when the handler is destroyed). Default: nothing.
  virtual void Stop() {}
};

// The server's task queue: every connection on a thread of its own, at most
// `limit` at once (further connections wait to be accepted), so a few slow
// clients holding their connections never stop the others.
httplib::TaskQueue* NewConnectionThreads(size_t limit = 256);

// Every path: 404.
std::shared_ptr<RequestHandler> NewEmptyRouter();

// "host:port", "[v6]:port" or ":port" (every IPv4 interface) as host and
// port; an address without a port, or with a port that is not 0..65535,
// is an error.
Result<std::pair<std::string, int>> SplitListenAddr(const std::string& addr);

class ConsoleServer {
 public:
  ConsoleServer(std::string addr, std::shared_ptr<RequestHandler> handler);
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
  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  bool stopCalled_ = false;  // only Shutdown's caller touches it
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kStarting;  // guarded by mu_
};

}  // namespace qv::daemon
