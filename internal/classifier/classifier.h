// Address classification and location: one verdict per profiled client
// address (attacker, app client, good or bad robot, ad crawler, fixed user,
// unknown) and its place on the map from an operator-supplied MaxMind DB.
//
// A pass looks only at addresses that sent log rows above its watermarks.
// Every slow or outside lookup (reverse and forward DNS, each under a time
// limit, all of a pass under one budget, answers remembered for an hour) is
// made before the write transaction is begun; the verdicts, the locations and
// the watermarks are then written in one transaction.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

struct MMDB_s;

namespace qv::classifier {

// Values of ip_profile.category.
inline constexpr std::string_view kAttacker = "attacker";
inline constexpr std::string_view kAppClient = "app_client";
inline constexpr std::string_view kRobotGood = "robot_good";
inline constexpr std::string_view kRobotBad = "robot_bad";
inline constexpr std::string_view kAdCrawler = "ad_crawler";
inline constexpr std::string_view kFixedUser = "fixed_user";
inline constexpr std::string_view kUnknown = "unknown";

// Watermarks in agg_state (no seed rows; a missing row reads as 0).
inline constexpr std::string_view kWebWatermark = "classifier_last_id";
inline constexpr std::string_view kAuthWatermark = "classifier_auth_last_id";

// One address's behaviour over every access_log row held for it.
struct Behaviour {
  int64_t StaticHits = 0;   // paths ending in a static-file extension
  int64_t WithReferer = 0;  // referer neither '' nor '-'
  int64_t Reqs = 0;
};

struct Verdict {
  std::string Category;
  // Host-name suffixes (each with a leading dot) that confirm a good robot;
  // set only with robot_good, which the caller must confirm with VerifyRDNS.
  std::vector<std::string> Suffixes;
};

// First match wins: blocked, application marker, good robot, ad crawler,
// bad robot word, static request with referer; otherwise unknown.
Verdict Classify(std::string_view userAgent, const Behaviour& b, bool blocked);

// The good-robot names and the host-name suffixes their operators publish.
const std::map<std::string, std::vector<std::string>>& goodRobotDomains();

// Name lookups through a resolver. Implementations must be safe to call
// from several threads at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Host names of an address (reverse lookup), as the resolver returns them.
  virtual Result<std::vector<std::string>> LookupAddr(const std::string& ip) = 0;
  // Address texts of a host name (forward lookup).
  virtual Result<std::vector<std::string>> LookupHost(const std::string& name) = 0;
};

// The system resolver: reverse lookups ask the nameservers of
// /etc/resolv.conf for every PTR record, forward lookups go through
// getaddrinfo. Each lookup runs on a worker thread; the caller stops waiting
// after `limit` and gets an error, while the abandoned lookup finishes on its
// own.
std::unique_ptr<Resolver> NewSystemResolver(std::chrono::milliseconds limit);
// The same with reverse lookups sent to one given nameserver.
std::unique_ptr<Resolver> NewSystemResolverAt(std::chrono::milliseconds limit, const sockaddr_in& server);
inline constexpr std::chrono::milliseconds kDNSLimit{3000};

struct RDNS {
  bool Confirmed = false;
  std::string Host;  // the confirmed name, else the first reverse name (or "")
  // A lookup could not even be started (too many earlier ones still
  // running): no outcome, to be checked again later.
  bool Deferred = false;
};

// The error of a lookup that was not started because too many earlier
// lookups are still running.
inline const Sentinel kLookupsBusy{"too many lookups still pending"};

// Forward-confirmed reverse DNS: a reverse name ending in one of suffixes
// whose forward lookup gives back exactly ip.
RDNS VerifyRDNS(Resolver& r, const std::string& ip, const std::vector<std::string>& suffixes);

// What good-robot checks found, remembered per address for a while (an
// hour), so a claimed crawler is looked up at most once per period whatever
// the outcome; and the addresses whose check a pass gave up waiting for, which
// the next pass tries again. Safe to share between passes and threads.
class VerdictMemory {
 public:
  explicit VerdictMemory(std::chrono::seconds ttl = std::chrono::hours(1), size_t maxEntries = 100000);
  std::optional<RDNS> Get(const std::string& ip, TimePoint now);
  void Put(const std::string& ip, const RDNS& r, TimePoint now);
  void AddPending(const std::string& ip);
  std::vector<std::string> Pending();

 private:
  struct Entry {
    RDNS result;
    TimePoint until;
  };
  std::mutex mu_;
  std::chrono::seconds ttl_;
  size_t max_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> pending_;
};

// The time one pass waits for all its good-robot checks together.
inline constexpr std::chrono::milliseconds kDNSPassLimit{10000};

struct RDNSCheck {
  std::string ip;
  std::vector<std::string> suffixes;
};

// Runs VerifyRDNS for each check, `parallel` at a time, and waits at most
// budget in all: checks not finished by then are empty in the result (their
// lookups end on their own, holding the resolver until they do).
std::vector<std::optional<RDNS>> verifyWithin(const std::shared_ptr<Resolver>& resolver, std::vector<RDNSCheck> jobs,
                                              std::chrono::milliseconds budget, size_t parallel);

// Behaviour of each address that has access_log rows, in batches of 400.
Result<std::map<std::string, Behaviour>> LoadBehaviour(store::DB& db, const std::vector<std::string>& ips);

// An open MaxMind DB file.
class GeoReader {
 public:
  static Result<std::unique_ptr<GeoReader>> Open(const std::string& path);
  ~GeoReader();
  GeoReader(const GeoReader&) = delete;
  GeoReader& operator=(const GeoReader&) = delete;
  MMDB_s* raw() const { return db_.get(); }

 private:
  GeoReader();
  std::unique_ptr<MMDB_s> db_;
};

struct Location {
  std::string Country;  // country.iso_code as stored
  std::string City;     // English name, else any name; at most 100 bytes
  double Lat = 0;
  double Lon = 0;
  bool Found = false;   // LocateIP only: latitude or longitude not 0
};

// Opens [geoip] db_path for this one lookup.
Location LocateIP(const config::Config& cfg, const std::string& ip);

// One lookup; no reader, an unparsable address or a miss give an empty location.
Location geoLookup(const GeoReader* r, const std::string& ip);

// n parameter markers joined by ", ".
std::string placeholders(size_t n);

// Runs lookup on a worker thread and waits at most limit for its answer; an
// abandoned lookup finishes on its own. `what` names it in errors.
Result<std::vector<std::string>> lookupWithLimit(std::function<Result<std::vector<std::string>>()> lookup,
                                                 std::chrono::milliseconds limit, const std::string& what);

// How a pass checks claimed good robots.
struct DNSPolicy {
  // Null: the system resolver with kDNSLimit per lookup. A resolver given
  // here must outlive the lookups a pass stops waiting for.
  std::shared_ptr<Resolver> resolver;
  // Null: the process's memory of the system resolver's answers when
  // resolver is null too, else a memory of this pass alone.
  VerdictMemory* memory = nullptr;
  std::chrono::milliseconds budget = kDNSPassLimit;
};

// One classification pass. Logs its summary line; an error leaves verdicts
// and watermarks unchanged. A claimed good robot whose check does not finish
// within the pass's DNS budget keeps its stored verdict and is checked again
// on the next pass.
Status Run(store::DB& db, const config::Config& cfg, const DNSPolicy& dns = {});

// Test seam: Run reads every buffered row of each address it classifies
// (LoadBehaviour) instead of only what decides its verdict.
inline bool g_wholeBehaviour = false;

}  // namespace qv::classifier
