// Reverse and forward name lookups through the system resolver, each on a
// worker thread that the caller stops waiting for after a time limit.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/classifier/classifier.h"

namespace qv::classifier {

namespace {

using Names = std::vector<std::string>;

// Lookups still running, abandoned ones included. A resolver that hangs
// must not pile up threads without bound.
std::atomic<int> inFlight{0};
// One counter serves every resolver in the process. The 65th simultaneous lookup is refused at
// once rather than queued.
constexpr int kMaxInFlight = 64;

// The name a PTR record of ip stands under: "4.3.2.1.in-addr.arpa" or the
// 32 nibbles of an IPv6 address in reverse under "ip6.arpa".
std::optional<std::string> ptrName(const std::string& ip) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }
  if (inet_pton(AF_INET6, ip.c_str(), b) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The last byte comes first, and within a byte the low nibble precedes the high one: 2001:db8::1
  // begins "1.0." and ends "1.0.0.2.ip6.arpa".
  for (int i = 15; i >= 0; --i) {
    out += kHex[b[i] & 0xf];
    out += '.';
    out += kHex[b[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

// Every name of every PTR record of ip, in the order of the answer.
// getnameinfo would give only the first, and a crawler's address may carry
// several names of which only a later one is the crawler operator's.
Result<Names> reverse(const std::string& ip, const std::optional<sockaddr_in>& server) {
  auto qname = ptrName(ip);
  if (!qname) return Failf("lookup {}: not an IP address", ip);
  // Each call has its own resolver state, so replacing the server below affects this lookup alone.
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return Failf("lookup {}: resolver not available", ip);
  // Cutting the list to one entry keeps the system's other name servers from being asked as a
  // fallback.
  if (server) {
    st.nsaddr_list[0] = *server;
    st.nscount = 1;
  }
  // A DNS message has a 16-bit length, so no answer outgrows this buffer.
  std::vector<unsigned char> answer(65536);
  int n = res_nquery(&st, qname->c_str(), ns_c_in, ns_t_ptr, answer.data(), static_cast<int>(answer.size()));
  // Read before res_nclose, so the error text does not depend on a closed state.
  int herr = st.res_h_errno;
  res_nclose(&st);
  if (n < 0) return Failf("lookup {}: {}", ip, hstrerror(herr));
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) != 0) return Failf("lookup {}: malformed answer", ip);
  Names out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return Failf("lookup {}: malformed answer", ip);
    // The answer may also carry CNAME records that lead to the PTR records; those are passed over.
    if (ns_rr_type(rr) != ns_t_ptr) continue;
    char name[NS_MAXDNAME];
    // The name may be compressed with pointers to earlier parts of the message, so decoding needs
    // the bounds of the whole message, not just the record.
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), name, sizeof name) < 0) {
      return Failf("lookup {}: malformed answer", ip);
    }
    out.emplace_back(name);
  }
  // An answer without PTR records counts as a failure, so a successful result holds at least one
  // name.
  if (out.empty()) return Failf("lookup {}: no name", ip);
  return out;
}

// Resolves name to IPv4 and IPv6 addresses in inet_ntop's text form, without duplicates and in
// getaddrinfo's order.
Result<Names> forward(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo may list the same address once per type.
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

// Runs fn on a detached thread and waits for it at most limit. A timeout does not cancel fn: it
// runs on and keeps its slot until it returns, so it must own everything it uses.
Result<Names> lookupWithLimit(std::function<Result<Names>()> fn, std::chrono::milliseconds limit,
                              const std::string& what) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<Names> result;
  };
  // Adding first and undoing on refusal claims a slot in one atomic step; a separate check could
  // let two callers take the last one. The error carries kLookupsBusy so that VerifyRDNS can tell
  // refusal from a failed lookup.
  if (inFlight.fetch_add(1) >= kMaxInFlight) {
    inFlight.fetch_sub(1);
    return std::unexpected(WithIdentity(fmt::format("lookup {}: {}", what, kLookupsBusy.text), Error::Of(kLookupsBusy)));
  }
  // Owned jointly by caller and worker, so a late worker can still store its result after the
  // caller has left.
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
    // No worker started, so the slot has to be given back here.
    inFlight.fetch_sub(1);
    return Failf("lookup {}: {}", what, e.what());
  }
  std::unique_lock lk(shared->mu);
  // The predicate covers both a result stored before the wait begins and spurious wakeups.
  if (!shared->cv.wait_for(lk, limit, [&] { return shared->done; })) {
    return Failf("lookup {}: no answer within {}ms", what, limit.count());
  }
  return shared->result;
}

namespace {

class SystemResolver : public Resolver {
 public:
  SystemResolver(std::chrono::milliseconds limit, std::optional<sockaddr_in> server)
      : limit_(limit), server_(server) {}
  Result<Names> LookupAddr(const std::string& ip) override {
    // ip and server are captured by value because the lookup may outlive this call and the
    // resolver.
    return lookupWithLimit([ip, server = server_] { return reverse(ip, server); }, limit_, ip);
  }
  Result<Names> LookupHost(const std::string& name) override {
    return lookupWithLimit([name] { return forward(name); }, limit_, name);
  }

 private:
  std::chrono::milliseconds limit_;
  std::optional<sockaddr_in> server_;
};

std::string dropDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::unique_ptr<Resolver> NewSystemResolver(std::chrono::milliseconds limit) {
  return std::make_unique<SystemResolver>(limit, std::nullopt);
}

std::unique_ptr<Resolver> NewSystemResolverAt(std::chrono::milliseconds limit, const sockaddr_in& server) {
  return std::make_unique<SystemResolver>(limit, server);
}

// Confirms a name in both directions: the address must give a name under one of the suffixes, and
// that name must resolve back to the address. Otherwise the result is unverified and carries the
// first name found, if there is one.
RDNS VerifyRDNS(Resolver& r, const std::string& ip, const std::vector<std::string>& suffixes) {
  auto names = r.LookupAddr(ip);
  // A refused lookup says nothing about the address, so it is marked separately from an address
  // without a name.
  if (!names && Is(names.error(), kLookupsBusy)) return RDNS{false, "", true};
  if (!names || names->empty()) return {};
  RDNS out;
  out.Host = dropDot((*names)[0]);
  for (const std::string& raw : *names) {
    std::string name = dropDot(raw);
    // Only the name is lowercased, so suffixes must already be in lower case. With no suffixes
    // nothing matches and no forward lookup is made.
    std::string lower = AsciiLower(name);
    bool matches = false;
    for (const auto& s : suffixes) matches = matches || HasSuffix(lower, s);
    if (!matches) continue;
    auto addrs = r.LookupHost(name);
    if (!addrs && Is(addrs.error(), kLookupsBusy)) return RDNS{false, out.Host, true};
    // A failed forward lookup rules out this name only; later names still get their turn.
    if (!addrs) continue;
    for (const auto& a : *addrs) {
      // Addresses are compared as text, so ip has to be written the way inet_ntop writes it.
      if (a == ip) return RDNS{true, name};
    }
  }
  return out;
}

}  // namespace qv::classifier
