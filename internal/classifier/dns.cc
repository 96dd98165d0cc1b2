// Reverse and forward name lookups through the system resolver, each on a
// worker thread that the caller stops waiting for after a time limit.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/classifier/classifier.h"

namespace qv::classifier {

namespace {

using Names = std::vector<std::string>;

// Lookups still running, abandoned ones included. A resolver that hangs
// must not pile up threads without bound.
std::atomic<int> inFlight{0};
constexpr int kMaxInFlight = 64;

Result<Names> reverse(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return Failf("lookup {}: not an IP address", ip);
  }
  char host[NI_MAXHOST];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return Failf("lookup {}: {}", ip, gai_strerror(rc));
  return Names{host};
}

Result<Names> forward(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", name, gai_strerror(rc));
  Names out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (addr && inet_ntop(ai->ai_family, addr, buf, sizeof buf)) {
      std::string text(buf);
      bool seen = false;
      for (const auto& o : out) seen = seen || o == text;
      if (!seen) out.push_back(std::move(text));
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Result<Names> lookupWithLimit(std::function<Result<Names>()> fn, std::chrono::milliseconds limit,
                              const std::string& what) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<Names> result;
  };
  if (inFlight.fetch_add(1) >= kMaxInFlight) {
    inFlight.fetch_sub(1);
    return Failf("lookup {}: too many lookups still pending", what);
  }
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, fn = std::move(fn)] {
      auto r = fn();
      {
        std::lock_guard lk(shared->mu);
        shared->result = std::move(r);
        shared->done = true;
      }
      shared->cv.notify_all();
      inFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    inFlight.fetch_sub(1);
    return Failf("lookup {}: {}", what, e.what());
  }
  std::unique_lock lk(shared->mu);
  if (!shared->cv.wait_for(lk, limit, [&] { return shared->done; })) {
    return Failf("lookup {}: no answer within {}ms", what, limit.count());
  }
  return shared->result;
}

namespace {

class SystemResolver : public Resolver {
 public:
  explicit SystemResolver(std::chrono::milliseconds limit) : limit_(limit) {}
  Result<Names> LookupAddr(const std::string& ip) override {
    return lookupWithLimit([ip] { return reverse(ip); }, limit_, ip);
  }
  Result<Names> LookupHost(const std::string& name) override {
    return lookupWithLimit([name] { return forward(name); }, limit_, name);
  }

 private:
  std::chrono::milliseconds limit_;
};

std::string dropDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::unique_ptr<Resolver> NewSystemResolver(std::chrono::milliseconds limit) {
  return std::make_unique<SystemResolver>(limit);
}

RDNS VerifyRDNS(Resolver& r, const std::string& ip, const std::vector<std::string>& suffixes) {
  auto names = r.LookupAddr(ip);
  if (!names || names->empty()) return {};
  RDNS out;
  out.Host = dropDot((*names)[0]);
  for (const std::string& raw : *names) {
    std::string name = dropDot(raw);
    std::string lower = AsciiLower(name);
    bool matches = false;
    for (const auto& s : suffixes) matches = matches || HasSuffix(lower, s);
    if (!matches) continue;
    auto addrs = r.LookupHost(name);
    if (!addrs) continue;
    for (const auto& a : *addrs) {
      if (a == ip) return RDNS{true, name};
    }
  }
  return out;
}

}  // namespace qv::classifier
