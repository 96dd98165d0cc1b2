/*
 * Checks the classifier from the single rule up to whole passes: verdicts by user agent, DNS
 * confirmation, lookup time limits, location records and Run against a database file. DNS
 * behaviour is set by small Resolver classes that answer from tables, hang or refuse, and by UDP
 * nameservers on the loopback interface. The pass tests share the RunTest fixture, which fixes
 * time zone and clock; they insert log rows, let aggregation create the profiles, and then run the
 * classifier. The last test compares two databases with equal rows to show that both ways of
 * reading behaviour agree.
 */
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "internal/classifier/classifier.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/aggregator/aggregator.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/classifier/testdata/mmdbgen.h"
#include "internal/classifier/text.h"
#include "internal/store/testutil.h"

namespace qv::classifier {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;
using testing::GeoEntry;

// Matches none of the marker lists, so with this agent the behaviour counts alone decide between
// fixed_user and unknown.
constexpr const char* kBrowser = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0";
// Holds bot as well as googlebot, so it also shows that the good-robot table is tried before the
// bad words.
constexpr const char* kGooglebot = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

// Several agents fit more than one rule, and the wanted category is the earlier one: a blocked
// curl is an attacker, okhttp googlebot an app client, python-requests with full browsing
// behaviour still robot_bad. The browser rows then vary the counts: static and referer together
// give fixed_user, either one alone gives unknown.
TEST(Classify, FirstMatchWins) {
  Behaviour browsing{3, 2, 10};
  Behaviour plain{0, 5, 10};
  struct Case {
    const char* ua;
    Behaviour b;
    bool blocked;
    const char* want;
  } cases[] = {
      {kBrowser, browsing, true, "attacker"},
      {"curl/8.0", {}, true, "attacker"},
      {"MyApp/3.1 CFNetwork/1410 Darwin/22.0", {}, false, "app_client"},
      {"okhttp/4.9.0", {}, false, "app_client"},
      {"Dalvik/2.1.0 (Linux; U; Android 13)", {}, false, "app_client"},
      {"okhttp googlebot", {}, false, "app_client"},
      {kGooglebot, {}, false, "robot_good"},
      {"Mozilla/5.0 (compatible; bingbot/2.0)", {}, false, "robot_good"},
      {"Mozilla/5.0 (compatible; AhrefsBot/7.0)", {}, false, "ad_crawler"},
      {"Mozilla/5.0 (compatible; SemrushBot/7~bl)", {}, false, "ad_crawler"},
      {"curl/8.0", {}, false, "robot_bad"},
      {"python-requests/2.31", browsing, false, "robot_bad"},
      {"Go-http-client/1.1", {}, false, "robot_bad"},
      {"SomeCrawler", {}, false, "robot_bad"},
      {kBrowser, browsing, false, "fixed_user"},
      {kBrowser, plain, false, "unknown"},
      {kBrowser, {1, 0, 1}, false, "unknown"},
      {"", {}, false, "unknown"},
  };
  for (const auto& c : cases) {
    Verdict v = Classify(c.ua, c.b, c.blocked);
    EXPECT_EQ(v.Category, c.want) << c.ua;
    EXPECT_EQ(v.Suffixes.empty(), v.Category != "robot_good") << c.ua;
  }
  EXPECT_EQ(Classify(kGooglebot, {}, false).Suffixes, goodRobotDomains().at("googlebot"));
}

TEST(Classify, GoodRobotTableShape) {
  const auto& t = goodRobotDomains();
  std::map<std::string, size_t> want = {
      {"googlebot", 2}, {"bingbot", 1}, {"applebot", 1}, {"yandexbot", 3}, {"duckduckbot", 1}};
  ASSERT_EQ(t.size(), want.size());
  for (const auto& [name, n] : want) {
    ASSERT_TRUE(t.contains(name)) << name;
    EXPECT_EQ(t.at(name).size(), n) << name;
    // Without the leading dot a suffix check would also accept a name such as evilgooglebot.com.
    for (const auto& s : t.at(name)) EXPECT_EQ(s[0], '.') << s;
  }
}

// The two characters take three bytes each in UTF-8, so ab台北 is 8 bytes long: a cut at 5 falls on
// a boundary there, and in the middle of a character once a third letter stands in front.
TEST(CutBytes, NeverSplitsACharacter) {
  EXPECT_EQ(cutBytes("abc", 5), "abc");
  EXPECT_EQ(cutBytes("abcdef", 5), "abcde");
  EXPECT_EQ(cutBytes("ab台北", 5), "ab台");   // 台 ends at byte 5
  EXPECT_EQ(cutBytes("abc台北", 5), "abc");  // 台 would end at byte 6
  EXPECT_EQ(cutBytes("", 0), "");
}

TEST(Placeholders, Counts) {
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?, ?, ?");
}

// A resolver answering from fixed tables; thread-safe because it only reads,
// apart from its call counter and an optional hook.
class FakeResolver : public Resolver {
 public:
  // Reverse names may carry the trailing dot of DNS, while hosts is keyed without it and in the
  // name's own case, which is how VerifyRDNS asks for it.
  std::map<std::string, std::vector<std::string>> ptr;
  std::map<std::string, std::vector<std::string>> hosts;
  // Called in LookupAddr alone, before the answer, on the thread that does the lookup. Tests use
  // it to act in the middle of a pass, between its reads and its write transaction.
  std::function<void()> onLookup;
  std::atomic<int> calls{0};

  Result<std::vector<std::string>> LookupAddr(const std::string& ip) override {
    ++calls;
    if (onLookup) onLookup();
    auto it = ptr.find(ip);
    if (it == ptr.end()) return Fail("lookup " + ip + ": no such host");
    return it->second;
  }
  Result<std::vector<std::string>> LookupHost(const std::string& name) override {
    ++calls;
    auto it = hosts.find(name);
    if (it == hosts.end()) return Fail("lookup " + name + ": no such host");
    return it->second;
  }
};

// A pass's DNS policy with a resolver the test owns (it outlives the pass
// and answers at once) and a memory of that pass alone.
DNSPolicy borrowed(Resolver& r) { return DNSPolicy{std::shared_ptr<Resolver>(&r, [](Resolver*) {}), nullptr}; }

// Confirmation needs two things: a reverse name with a fitting suffix, and that name resolving
// back to the same address, which may stand anywhere in the forward answer. Where nothing
// confirms, Host holds the first reverse name, or nothing when there is none.
TEST(VerifyRDNS, ForwardConfirmedReverseDNS) {
  FakeResolver r;
  r.ptr["66.249.66.1"] = {"crawl-66-249-66-1.googlebot.com."};
  r.hosts["crawl-66-249-66-1.googlebot.com"] = {"66.249.66.9", "66.249.66.1"};
  r.ptr["192.0.2.1"] = {"fake.example.net.", "Rate-Limited.GoogleBot.com."};
  r.hosts["Rate-Limited.GoogleBot.com"] = {"192.0.2.1"};
  r.ptr["192.0.2.2"] = {"crawl.googlebot.com."};
  r.hosts["crawl.googlebot.com"] = {"192.0.2.99"};
  r.ptr["192.0.2.3"] = {"evilgooglebot.com"};
  r.hosts["evilgooglebot.com"] = {"192.0.2.3"};
  r.ptr["192.0.2.4"] = {};
  const auto& google = goodRobotDomains().at("googlebot");

  struct Case {
    const char* ip;
    bool confirmed;
    const char* host;
  } cases[] = {
      {"66.249.66.1", true, "crawl-66-249-66-1.googlebot.com"},
      {"192.0.2.1", true, "Rate-Limited.GoogleBot.com"},  // a later name confirms, any case
      {"192.0.2.2", false, "crawl.googlebot.com"},        // does not resolve back
      {"192.0.2.3", false, "evilgooglebot.com"},          // suffix must match at a dot
      {"192.0.2.4", false, ""},                           // no name
      {"192.0.2.5", false, ""},                           // lookup fails
  };
  for (const auto& c : cases) {
    RDNS got = VerifyRDNS(r, c.ip, google);
    EXPECT_EQ(got.Confirmed, c.confirmed) << c.ip;
    EXPECT_EQ(got.Host, c.host) << c.ip;
  }
}

// The lookup sleeps 300 ms against a limit of 20 ms, so returning in under 250 ms shows the caller
// did not wait for it. The second call shows the other side: an answer within the limit is passed
// through unchanged.
TEST(SystemResolver, TimeLimitStopsTheWait) {
  auto started = std::chrono::steady_clock::now();
  auto r = lookupWithLimit(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Result<std::vector<std::string>>(std::vector<std::string>{"late"});
      },
      std::chrono::milliseconds(20), "slow.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup slow.example: no answer within 20ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

  auto fast = lookupWithLimit([] { return Result<std::vector<std::string>>(std::vector<std::string>{"a"}); },
                              std::chrono::milliseconds(2000), "fast.example");
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, std::vector<std::string>{"a"});
  // Let the abandoned lookup finish before the test's end.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
}

// Lookups that hang pile up only to a bound; past it a check is deferred,
// not failed, so a good robot is not judged bad for want of a thread.
TEST(SystemResolver, TooManyHangingLookupsDeferTheCheck) {
  // Each lookup holds its own copy of the shared future, so one set_value releases all of them,
  // including those whose callers gave up after 1 ms.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  Result<std::vector<std::string>> last;
  // An abandoned lookup stays blocked on the gate, so they add up until the bound is met, which
  // has to happen within 100 tries; the first kLookupsBusy ends the loop.
  for (int i = 0; i < 100; ++i) {
    last = lookupWithLimit(
        [open] {
          open.wait();
          return Result<std::vector<std::string>>(std::vector<std::string>{});
        },
        std::chrono::milliseconds(1), "hang.example");
    if (!last && Is(last.error(), kLookupsBusy)) break;
  }
  ASSERT_FALSE(last);
  EXPECT_TRUE(Is(last.error(), kLookupsBusy)) << last.error().message();
  EXPECT_EQ(last.error().message(), "lookup hang.example: too many lookups still pending");

  // A resolver that refuses to start lookups: VerifyRDNS must report Deferred rather than a plain
  // unconfirmed result, which a pass would turn into robot_bad.
  class Busy : public Resolver {
   public:
    Result<std::vector<std::string>> LookupAddr(const std::string&) override { return Fail(kLookupsBusy); }
    Result<std::vector<std::string>> LookupHost(const std::string&) override { return Fail(kLookupsBusy); }
  } busy;
  RDNS r = VerifyRDNS(busy, "66.249.66.1", goodRobotDomains().at("googlebot"));
  EXPECT_TRUE(r.Deferred);
  EXPECT_FALSE(r.Confirmed);
  // The gate has to be opened before the test ends, since the lookups blocked on it would
  // otherwise stay and could count against the bound in later tests.
  gate->set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the released lookups end
}

TEST(SystemResolver, LooksUpThroughTheSystem) {
  auto r = NewSystemResolver(kDNSLimit);
  // The first lookup is refused for its form and the second is answered locally, so the test needs
  // no nameserver.
  auto bad = r->LookupAddr("not-an-address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "lookup not-an-address: not an IP address");
  // localhost comes from the hosts file, without any network.
  auto local = r->LookupHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  bool loopback = false;
  for (const auto& a : *local) loopback = loopback || a == "127.0.0.1" || a == "::1";
  EXPECT_TRUE(loopback);
}

// A UDP socket on 127.0.0.1 whose reads give up every 100 ms, served by a
// thread the test's nameserver starts; the nameserver stops that thread in its
// own destructor, before its members go.
class LoopbackUDP {
 public:
  const sockaddr_in& address() const { return addr_; }

 protected:
  // sin_port stays 0, so the kernel picks a free port and getsockname writes it back into addr_;
  // address() is then what a resolver must be pointed at. On failure bound_ stays false and the
  // derived servers start no thread.
  LoopbackUDP() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      ADD_FAILURE() << "cannot bind a UDP socket on 127.0.0.1";
      return;
    }
    // 100000 microseconds: a blocked receive gives up after a tenth of a second, so a serving
    // thread notices a stop request even when no query comes.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bound_ = true;
  }
  // The thread is stopped before the socket is closed, so it cannot read from a descriptor number
  // already given to something else.
  ~LoopbackUDP() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  // Assigning an empty jthread asks the old thread to stop and joins it, so this may wait for
  // about one receive time-out. A second call finds no thread and does nothing.
  void stop() { thread_ = {}; }

  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in addr_{};
  std::jthread thread_;
};

// A nameserver on 127.0.0.1 that answers every query with the PTR names it
// was given, for as many queries as the test sends.
class PtrServer : public LoopbackUDP {
 public:
  explicit PtrServer(std::vector<std::string> names) : names_(std::move(names)) {
    // Started in the body, when names_, mu_ and question_ are all constructed. names_ is not
    // changed after that and is read without a lock.
    if (bound_) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~PtrServer() { stop(); }
  std::string lastQuestion() {
    std::lock_guard lk(mu_);
    return question_;
  }

 private:
  // Writes a name as DNS labels, a length byte before each and a zero byte at the end:
  // cloud.example becomes 5, cloud, 7, example, 0.
  static void putName(std::string& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out += static_cast<char>(dot - start);
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    out += '\0';
  }
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A 12-byte header, a one-byte name and 4 bytes of type and class make 17, the least a query
      // with a question can take. A receive time-out gives -1 and lands here too.
      if (n < 17) continue;
      // The question runs from byte 12 to the end of its name plus type and class.
      size_t end = 12;
      std::string qname;
      while (end < static_cast<size_t>(n) && buf[end] != 0) {
        size_t l = static_cast<unsigned char>(buf[end]);
        if (!qname.empty()) qname += '.';
        qname.append(buf + end + 1, l);
        end += l + 1;
      }
      // Steps over the zero byte, the two bytes of type and the two of class, so that the bytes
      // from 12 up to end are the whole question to echo.
      end += 5;
      {
        std::lock_guard lk(mu_);
        question_ = qname;
      }
      // The reply starts with the query's own first two bytes, its id, by which the asker matches
      // the answer to its question.
      std::string reply(buf, 2);
      reply += std::string("\x81\x80\x00\x01", 4);
      reply += static_cast<char>(0);
      reply += static_cast<char>(names_.size());
      reply += std::string(4, '\0');
      reply.append(buf + 12, end - 12);
      for (const auto& name : names_) {
        std::string rdata;
        putName(rdata, name);
        reply += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x3c", 10);
        // The record length goes high byte first. host-1.cloud.example has 20 characters and takes
        // 22 bytes as labels, which gives 0 and 22.
        reply += static_cast<char>(rdata.size() >> 8);
        reply += static_cast<char>(rdata.size() & 0xff);
        reply += rdata;
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<std::string> names_;
  std::mutex mu_;
  std::string question_;
};

TEST(SystemResolver, ReverseLookupGivesEveryPTRName) {
  // A crawler's address with two names, the operator's second: both must
  // reach VerifyRDNS, in the order of the answer.
  PtrServer server({"host-1.cloud.example", "crawl-66-249-66-1.googlebot.com"});
  auto r = NewSystemResolverAt(kDNSLimit, server.address());
  auto v4 = r->LookupAddr("66.249.66.1");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, (std::vector<std::string>{"host-1.cloud.example", "crawl-66-249-66-1.googlebot.com"}));
  // Reverse names list the parts from last to first: the four numbers of an IPv4 address, and for
  // IPv6 all 32 hexadecimal digits with the shortened zeros written out.
  EXPECT_EQ(server.lastQuestion(), "1.66.249.66.in-addr.arpa");
  auto v6 = r->LookupAddr("2001:db8::1");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(server.lastQuestion(),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("city.mmdb");
    std::string longCity(97, 'x');
    longCity += "台北";  // 103 bytes: the cut at 100 keeps the first character whole
    // The records differ by case: names in two languages, a name without English, a country
    // without position, a position without country, and an IPv6 network.
    ASSERT_TRUE(testing::WriteMMDB(
        path_, {
                   {"203.0.113.0/24", "TW", {{"zh-CN", "台北"}, {"en", "Taipei"}}, std::make_pair(25.05, 121.53)},
                   {"198.51.100.0/25", "DE", {{"de", "München"}}, std::make_pair(48.14, 11.58)},
                   {"198.51.100.128/25", "JP", {}, std::nullopt},
                   {"192.0.2.0/24", "", {{"en", longCity}}, std::make_pair(-1.5, 2.5)},
                   {"2001:db8::/32", "NL", {{"en", "Amsterdam"}}, std::make_pair(52.37, 4.9)},
               }));
    auto r = GeoReader::Open(path_);
    ASSERT_TRUE(r) << r.error().message();
    reader_ = std::move(*r);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<GeoReader> reader_;
};

// The addresses are picked from inside the networks written by SetUp; the two halves of one /24
// differ, so a lookup by the wrong prefix length would show. A miss, text that is no address and a
// null reader all give an empty location, not an error.
TEST_F(GeoTest, LooksUpRecords) {
  struct Case {
    const char* ip;
    const char* country;
    std::string city;
    double lat, lon;
  } cases[] = {
      {"203.0.113.77", "TW", "Taipei", 25.05, 121.53},
      {"198.51.100.3", "DE", "München", 48.14, 11.58},  // no English name: any name
      {"198.51.100.200", "JP", "", 0, 0},              // country only
      {"192.0.2.1", "", std::string(97, 'x') + "台", -1.5, 2.5},
      {"2001:db8:1::5", "NL", "Amsterdam", 52.37, 4.9},
      {"8.8.8.8", "", "", 0, 0},                        // not in the file
      {"not-an-ip", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    Location l = geoLookup(reader_.get(), c.ip);
    EXPECT_EQ(l.Country, c.country) << c.ip;
    EXPECT_EQ(l.City, c.city) << c.ip;
    EXPECT_DOUBLE_EQ(l.Lat, c.lat) << c.ip;
    EXPECT_DOUBLE_EQ(l.Lon, c.lon) << c.ip;
  }
  EXPECT_EQ(geoLookup(nullptr, "203.0.113.77").Country, "");
}

// Found depends on the position, so a record with a country but no coordinates counts as not
// found, the same as a missing setting or a missing file.
TEST_F(GeoTest, LocateIP) {
  config::Config none;
  EXPECT_FALSE(LocateIP(none, "203.0.113.77").Found);
  config::Config cfg;
  cfg.Set("geoip", "db_path", path_);
  Location l = LocateIP(cfg, "203.0.113.77");
  EXPECT_TRUE(l.Found);
  EXPECT_EQ(l.City, "Taipei");
  EXPECT_FALSE(LocateIP(cfg, "198.51.100.200").Found);  // placed at 0, 0
  cfg.Set("geoip", "db_path", dir_.File("missing.mmdb"));
  EXPECT_FALSE(LocateIP(cfg, "203.0.113.77").Found);
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored times are local text, so zone and clock are fixed to make updated_at predictable:
    // profiles written under this clock carry noon of the day set here.
    setenv("TZ", "Asia/Taipei", 1);
    tzset();
    now_.emplace(*ParseLocal("2026-03-02 12:00:00"));
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    mmdb_ = dir_.File("city.mmdb");
    ASSERT_TRUE(testing::WriteMMDB(
        mmdb_, {{"203.0.113.0/24", "TW", {{"en", "Taipei"}}, std::make_pair(25.05, 121.53)},
                {"198.51.100.0/24", "US", {{"en", "Ashburn"}}, std::make_pair(39.04, -77.49)}}));
  }
  void Access(std::string_view ip, std::string_view path, std::string_view ua, std::string_view referer = "") {
    auto s = db_->Exec(
        "INSERT INTO access_log (vhost, client_ip, req_time, path, status, user_agent, referer) "
        "VALUES ('a', ?, '2026-03-02 10:00:00', ?, 200, ?, ?)",
        {ip, path, ua, referer});
    ASSERT_TRUE(s) << s.error().message();
  }
  void Exec(std::string_view sql, const store::Args& args = {}) {
    auto s = db_->Exec(sql, args);
    ASSERT_TRUE(s) << sql << ": " << s.error().message();
  }
  std::string Q(std::string_view sql, const store::Args& args = {}) { return Scalar(*db_, sql, args); }
  // Joins the columns a pass writes into one text. In SQL a NULL in any of them would make the
  // whole text NULL, so the expected rows also show that none is.
  std::string Profile(std::string_view ip) {
    return Q("SELECT category||'|'||rdns||'|'||country||'|'||city||'|'||latitude||'|'||longitude||'|'||updated_at "
             "FROM ip_profile WHERE client_ip = ?",
             {ip});
  }
  // Creates the ip_profile rows for addresses in the logs. It has to run before the classifier,
  // which updates profiles and does not insert them.
  void Aggregate() { ASSERT_TRUE(aggregator::Run(*db_)); }

  TempDir dir_;
  std::optional<FakeNow> now_;
  std::unique_ptr<store::DB> db_;
  std::string mmdb_;
};

// One pass meets many outcomes at once: browsing with a stylesheet and referer, a bare visit, a
// confirmed and a false Googlebot, a blocked address and one known from the auth log alone. The
// block is inserted without a status and still counts as blocked, so that is the column's default.
TEST_F(RunTest, ClassifiesAndLocatesNewAddresses) {
  Access("203.0.113.10", "/index.html", kBrowser, "https://a/");
  Access("203.0.113.10", "/app.css", kBrowser, "https://a/");
  Access("203.0.113.11", "/", kBrowser);
  Access("198.51.100.1", "/", kGooglebot);
  Access("198.51.100.2", "/", kGooglebot);
  Access("198.51.100.3", "/wp-login.php", "curl/8.0");
  Exec("INSERT INTO auth_fail_log (client_ip, req_time, source) VALUES ('192.0.2.50', '2026-03-02 10:00:00', 'sshd')");
  Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) "
       "VALUES ('198.51.100.3', 'R3', 'high', '2026-03-02 10:00:00')");
  Aggregate();
  // An older profile with a country but no position is located by the back-fill.
  Exec("INSERT INTO ip_profile (client_ip, country) VALUES ('203.0.113.200', 'XX')");

  FakeResolver dns;
  dns.ptr["198.51.100.1"] = {"crawl-198-51-100-1.googlebot.com."};
  dns.hosts["crawl-198-51-100-1.googlebot.com"] = {"198.51.100.1"};
  dns.ptr["198.51.100.2"] = {"pretender.example.net."};
  // No write transaction may be open while names are looked up: a second
  // handle must be able to write at that moment.
  auto other = store::OpenWritableNoMigrate(dir_.File("q.db"));
  std::atomic<int> blockedWrites{0};
  dns.onLookup = [&] {
    // The short time-out makes the write fail after about 100 ms if the pass held the write lock,
    // and each failure is counted.
    auto s = other->Exec("PRAGMA busy_timeout = 100");
    auto w = other->Exec("INSERT INTO app_settings (name, value) VALUES ('test.probe', 'x') "
                         "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    if (!w) ++blockedWrites;
  };

  config::Config cfg;
  cfg.Set("geoip", "db_path", mmdb_);
  log::Capture cap;
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(blockedWrites.load(), 0);
  // Two reverse lookups and one forward: the pretender's name fits no suffix, so it is not looked
  // up forward.
  EXPECT_EQ(dns.calls.load(), 3);

  struct Want {
    const char* ip;
    const char* row;
  } want[] = {
      {"203.0.113.10", "fixed_user||TW|Taipei|25.05|121.53|2026-03-02 12:00:00"},
      {"203.0.113.11", "unknown||TW|Taipei|25.05|121.53|2026-03-02 12:00:00"},
      {"198.51.100.1", "robot_good|crawl-198-51-100-1.googlebot.com|US|Ashburn|39.04|-77.49|2026-03-02 12:00:00"},
      {"198.51.100.2", "robot_bad|pretender.example.net|US|Ashburn|39.04|-77.49|2026-03-02 12:00:00"},
      {"198.51.100.3", "attacker||US|Ashburn|39.04|-77.49|2026-03-02 12:00:00"},
      {"192.0.2.50", "unknown||||0.0|0.0|2026-03-02 12:00:00"},
  };
  for (const auto& w : want) EXPECT_EQ(Profile(w.ip), w.row) << w.ip;
  EXPECT_EQ(Q("SELECT country||'|'||city||'|'||latitude FROM ip_profile WHERE client_ip = '203.0.113.200'"),
            "TW|Taipei|25.05");
  EXPECT_EQ(Q("SELECT group_concat(name||'='||int_value, ',') FROM (SELECT * FROM agg_state "
              "WHERE name LIKE 'classifier%' ORDER BY name)"),
            "classifier_auth_last_id=1,classifier_last_id=6");
  // The older profile is the one back-filled; the auth-log address also lies at 0, 0 but has no
  // country, which the back-fill asks for.
  EXPECT_TRUE(cap.Contains("INFO classification done: processed 6 IPs (web 0 -> 6, auth 0 -> 1), geo-backfilled 1, "
                           "counts: map[attacker:1 fixed_user:1 robot_bad:1 robot_good:1 unknown:2]\n"))
      << cap.Text();

  // Nothing new: no lookups, one line.
  log::Capture again;
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(dns.calls.load(), 3);
  EXPECT_TRUE(again.Contains("INFO classification done: no new access or auth rows (watermarks web=6 auth=1)\n"))
      << again.Text();
}

TEST_F(RunTest, OnlyAddressesWithNewRowsAreReclassified) {
  Access("203.0.113.10", "/", "curl/8.0");
  Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) "
       "VALUES ('203.0.113.10', 'R3', 'high', '2026-03-02 10:00:00')");
  Access("203.0.113.11", "/", "curl/8.0");
  Aggregate();
  config::Config cfg;
  FakeResolver dns;
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(Q("SELECT category FROM ip_profile WHERE client_ip = '203.0.113.10'"), "attacker");

  // The block ends; nothing changes until the address sends a new request.
  Exec("UPDATE malicious_ip SET status = 'unblocked'");
  // A wrong value on purpose: the next pass puts it right only if it judges the address again, so
  // it shows which addresses were taken up.
  Exec("UPDATE ip_profile SET category = 'unknown' WHERE client_ip = '203.0.113.11'");
  Access("203.0.113.11", "/", "curl/8.0");
  Aggregate();
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(Q("SELECT category FROM ip_profile WHERE client_ip = '203.0.113.10'"), "attacker");
  EXPECT_EQ(Q("SELECT category FROM ip_profile WHERE client_ip = '203.0.113.11'"), "robot_bad");
  Access("203.0.113.10", "/", "curl/8.0");
  Aggregate();
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(Q("SELECT category FROM ip_profile WHERE client_ip = '203.0.113.10'"), "robot_bad");
  // An address with rows but no profile yet is passed over.
  Access("203.0.113.12", "/", "curl/8.0");
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(Q("SELECT COUNT(*) FROM ip_profile WHERE client_ip = '203.0.113.12'"), "0");
}

TEST_F(RunTest, WithoutLocationDatabase) {
  Access("203.0.113.10", "/", kBrowser);
  Aggregate();
  // Set by hand so that the pass, having no reader, can be seen to clear it.
  Exec("UPDATE ip_profile SET country = 'TW', city = 'Taipei', latitude = 1, longitude = 2");
  Exec("INSERT INTO ip_profile (client_ip, country) VALUES ('203.0.113.200', 'TW')");
  FakeResolver dns;
  config::Config cfg;
  log::Capture cap;
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(Profile("203.0.113.10"), "unknown||||0.0|0.0|2026-03-02 12:00:00");
  EXPECT_TRUE(cap.Contains("geo-backfilled 0, counts: map[unknown:1]")) << cap.Text();

  // A file that is not a MaxMind database: a warning, and the pass goes on.
  std::ofstream(dir_.File("junk.mmdb")) << "not a database";
  cfg.Set("geoip", "db_path", dir_.File("junk.mmdb"));
  // Another row is needed, or the second pass would stop at its watermarks before it tried to open
  // the file.
  Access("203.0.113.10", "/", kBrowser);
  Aggregate();
  log::Capture warn;
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_TRUE(warn.Contains("WARNING: failed to open GeoIP database at " + dir_.File("junk.mmdb") + ": "))
      << warn.Text();
  EXPECT_TRUE(warn.Contains("INFO classification done: processed 1 IPs")) << warn.Text();
}

// A pass reads and looks up outside its write transaction. When another pass
// classifies newer rows meanwhile, the first must not move the watermark
// back nor note categories from its stale reads; it starts again instead.
TEST_F(RunTest, PassOverlappedByAnotherStartsAgain) {
  // The first pass reads ids up to 2 and is then interrupted during its lookup by a complete
  // second pass, which also covers row 3.
  Access("198.51.100.1", "/", kGooglebot);
  Access("203.0.113.5", "/", "curl/8.0");
  Aggregate();
  FakeResolver other;  // the other pass's resolver confirms nothing
  FakeResolver dns;
  dns.ptr["198.51.100.1"] = {"crawl.googlebot.com."};
  dns.hosts["crawl.googlebot.com"] = {"198.51.100.1"};
  std::atomic<bool> once{false};
  dns.onLookup = [&] {
    // The exchange lets one caller through, so the nested pass is started on the first lookup and
    // not again.
    if (once.exchange(true)) return;
    Access("203.0.113.6", "/", "okhttp/4.0");
    Aggregate();
    ASSERT_TRUE(classifier::Run(*db_, config::Config{}, borrowed(other)));
  };
  log::Capture cap;
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, borrowed(dns)));
  EXPECT_TRUE(cap.Contains("processed 3 IPs (web 0 -> 3, auth 0 -> 0)")) << cap.Text();
  // The interrupted pass finds watermark 3 instead of the 0 it had read, starts again and has
  // nothing left to do.
  EXPECT_TRUE(cap.Contains("classification done: no new access or auth rows (watermarks web=3 auth=0)")) << cap.Text();
  EXPECT_EQ(Q("SELECT int_value FROM agg_state WHERE name = 'classifier_last_id'"), "3");
  // The Googlebot stays robot_bad although this pass's resolver confirmed it: the other pass's
  // verdict was stored and the outdated one dropped.
  EXPECT_EQ(Q("SELECT group_concat(category, ',') FROM (SELECT category FROM ip_profile ORDER BY client_ip)"),
            "robot_bad,robot_bad,app_client");
  // The category changes noted for aggregation are the other pass's, and
  // the daily address counts come out right.
  Aggregate();
  EXPECT_EQ(Q("SELECT unique_ips||'|'||robot_ips||'|'||app_ips FROM stats_vhost_daily"), "3|2|1");
}

TEST_F(RunTest, FailedWriteKeepsWatermarksAndVerdicts) {
  Access("203.0.113.10", "/", "curl/8.0");
  Aggregate();
  // The trigger makes the profile update fail inside the transaction. The watermark rows must then
  // be absent too, or the address would be passed over; the repeated run after the trigger is gone
  // judges it.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON ip_profile BEGIN SELECT RAISE(ABORT, 'refused'); END");
  FakeResolver dns;
  config::Config cfg;
  auto s = classifier::Run(*db_, cfg, borrowed(dns));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("refused"), std::string::npos) << s.error().message();
  EXPECT_EQ(Q("SELECT COUNT(*) FROM agg_state WHERE name LIKE 'classifier%'"), "0");
  Exec("DROP TRIGGER refuse");
  ASSERT_TRUE(classifier::Run(*db_, cfg, borrowed(dns)));
  EXPECT_EQ(Q("SELECT category FROM ip_profile"), "robot_bad");
}

TEST_F(RunTest, LoadBehaviourBatchesAddresses) {
  Access("203.0.113.1", "/a.CSS", kBrowser, "https://a/");
  Access("203.0.113.1", "/b.png", kBrowser, "-");
  Access("203.0.113.1", "/", kBrowser, "");
  Access("203.0.113.2", "/x.js", kBrowser);
  std::vector<std::string> ips;
  // 400 addresses without log rows fill the first batch exactly, so the two with rows can be found
  // by the second statement alone.
  for (int i = 0; i < 400; ++i) ips.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  ips.push_back("203.0.113.2");  // alone in the second batch
  ips.push_back("203.0.113.1");
  auto b = LoadBehaviour(*db_, ips);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->size(), 2u);
  auto one = b->at("203.0.113.1");
  // The stylesheet in capitals and the image count as static; of the three referers, a dash, an
  // empty one and a real one, the last alone counts.
  EXPECT_EQ(one.StaticHits, 2);
  EXPECT_EQ(one.WithReferer, 1);
  EXPECT_EQ(one.Reqs, 3);
  EXPECT_EQ(b->at("203.0.113.2").StaticHits, 1);
  auto empty = LoadBehaviour(*db_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A resolver that never answers, as an unreachable one looks from here:
// every lookup waits until the stand-in is released.
class SilentResolver : public Resolver {
 public:
  ~SilentResolver() override { Release(); }
  // Lets present and later lookups return, then waits until none is blocked in wait, so the object
  // is not destroyed under a waiting thread. It may be called more than once, as the destructor
  // does after a test's own call.
  void Release() {
    std::unique_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_ == 0; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Result<std::vector<std::string>> LookupAddr(const std::string& ip) override { return wait(ip); }
  Result<std::vector<std::string>> LookupHost(const std::string& name) override { return wait(name); }

 private:
  Result<std::vector<std::string>> wait(const std::string& what) {
    std::unique_lock lock(mu_);
    ++calls_;
    ++waiting_;
    cv_.wait(lock, [&] { return released_; });
    --waiting_;
    cv_.notify_all();
    return Fail("lookup " + what + ": no answer");
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
  int calls_ = 0;
};

// Thirty claimed crawlers meet a resolver that hangs. The pass must end near its 300 ms, leave
// their stored verdicts, judge the curl address as usual and keep all thirty as pending.
TEST_F(RunTest, UnansweredChecksKeepTheStoredVerdictWithinTheBudget) {
  for (int i = 0; i < 30; ++i) Access(fmt::format("198.51.100.{}", i), "/", kGooglebot);
  Access("203.0.113.5", "/", "curl/8.0");
  Aggregate();
  Exec("UPDATE ip_profile SET category = 'robot_good', rdns = 'crawl.googlebot.com' WHERE client_ip = '198.51.100.0'");
  auto silent = std::make_shared<SilentResolver>();
  VerdictMemory memory;
  log::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, DNSPolicy{silent, &memory, std::chrono::milliseconds(300)}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(cap.Contains("DNS checks of 30 claimed good robots did not finish within 300 ms"));
  // Only as many lookups as there are workers were started; the rest waited.
  EXPECT_LE(silent->calls(), 8);
  EXPECT_EQ(Q("SELECT category||'|'||rdns FROM ip_profile WHERE client_ip = '198.51.100.0'"),
            "robot_good|crawl.googlebot.com");
  // This one had no verdict before, and unchecked it keeps the unknown of a new profile instead of
  // turning robot_bad.
  EXPECT_EQ(Q("SELECT category FROM ip_profile WHERE client_ip = '198.51.100.1'"), "unknown");
  EXPECT_EQ(Q("SELECT category FROM ip_profile WHERE client_ip = '203.0.113.5'"), "robot_bad");
  EXPECT_EQ(memory.Pending().size(), 30u);
  silent->Release();

  // The next pass checks them although they sent nothing new, and remembers
  // every outcome, confirmed or not, for an hour.
  FakeResolver dns;
  dns.ptr["198.51.100.0"] = {"crawl-0.googlebot.com."};
  dns.hosts["crawl-0.googlebot.com"] = {"198.51.100.0"};
  // Same memory as the pass before, which is how the pending addresses reach this one; the empty
  // deleter leaves dns to the test.
  const DNSPolicy answering{std::shared_ptr<Resolver>(&dns, [](Resolver*) {}), &memory};
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, answering));
  EXPECT_TRUE(memory.Pending().empty());
  EXPECT_EQ(Q("SELECT category||'|'||rdns FROM ip_profile WHERE client_ip = '198.51.100.0'"),
            "robot_good|crawl-0.googlebot.com");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM ip_profile WHERE category = 'robot_bad'"), "30");
  const int calls = dns.calls;
  EXPECT_EQ(calls, 31);  // 30 reverse lookups, one forward

  for (int i = 0; i < 30; ++i) Access(fmt::format("198.51.100.{}", i), "/again", kGooglebot);
  Aggregate();
  // The answers were stored at noon on the test's clock: a minute before one they still hold, a
  // minute after one they have run out and the 31 lookups are made again, 62 in all.
  now_.emplace(*ParseLocal("2026-03-02 12:59:00"));
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, answering));
  EXPECT_EQ(dns.calls, calls);  // remembered
  EXPECT_EQ(Q("SELECT category||'|'||rdns FROM ip_profile WHERE client_ip = '198.51.100.0'"),
            "robot_good|crawl-0.googlebot.com");

  for (int i = 0; i < 30; ++i) Access(fmt::format("198.51.100.{}", i), "/later", kGooglebot);
  Aggregate();
  now_.emplace(*ParseLocal("2026-03-02 13:01:00"));
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, answering));
  EXPECT_EQ(dns.calls, 2 * calls);  // an hour later: asked again
}

TEST_F(RunTest, DeferredCheckKeepsTheStoredVerdict) {
  Access("198.51.100.1", "/", kGooglebot);
  Aggregate();
  Exec("UPDATE ip_profile SET category = 'robot_good', rdns = 'crawl.googlebot.com'");
  class Busy : public Resolver {
   public:
    Result<std::vector<std::string>> LookupAddr(const std::string&) override { return Fail(kLookupsBusy); }
    Result<std::vector<std::string>> LookupHost(const std::string&) override { return Fail(kLookupsBusy); }
  } busy;
  VerdictMemory memory;
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, DNSPolicy{std::shared_ptr<Resolver>(&busy, [](Resolver*) {}),
                                                                &memory}));
  EXPECT_EQ(Q("SELECT category||'|'||rdns FROM ip_profile"), "robot_good|crawl.googlebot.com");
  EXPECT_EQ(memory.Pending(), std::vector<std::string>{"198.51.100.1"});
  // A deferred check is no outcome: it goes to the pending list and must not be remembered, or the
  // address would not be asked about for an hour.
  EXPECT_FALSE(memory.Get("198.51.100.1", Now()));
}

// A nameserver on 127.0.0.1 that reads every query and never replies: an
// unreachable resolver as the system's lookups meet it.
class SilentNameserver : public LoopbackUDP {
 public:
  SilentNameserver() {
    if (!bound_) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      char buf[512];
      while (!stop.stop_requested()) {
        if (::recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
      }
    });
  }
  ~SilentNameserver() { stop(); }
  int queries() const { return queries_; }

 private:
  std::atomic<int> queries_{0};
};

// Counts the reverse lookups it passes on.
class CountingResolver : public Resolver {
 public:
  explicit CountingResolver(std::unique_ptr<Resolver> inner) : inner_(std::move(inner)) {}
  Result<std::vector<std::string>> LookupAddr(const std::string& ip) override {
    ++reverse;
    return inner_->LookupAddr(ip);
  }
  Result<std::vector<std::string>> LookupHost(const std::string& name) override { return inner_->LookupHost(name); }
  std::atomic<int> reverse{0};

 private:
  std::unique_ptr<Resolver> inner_;
};

TEST_F(RunTest, NameserverThatNeverAnswers) {
  SilentNameserver ns;
  for (int i = 0; i < 20; ++i) Access(fmt::format("198.51.100.{}", i), "/", kGooglebot);
  Aggregate();
  Exec("UPDATE ip_profile SET category = 'robot_good', rdns = 'crawl.googlebot.com' WHERE client_ip = '198.51.100.0'");
  VerdictMemory memory;

  // Lookups that outlast the pass's budget: the pass ends on time and every
  // claimed crawler keeps its stored verdict, to be checked next pass.
  {
    // A lookup may take 20 s here and the pass waits 400 ms, so the budget ends the wait, not the
    // lookup's own limit.
    auto slow = std::make_shared<CountingResolver>(NewSystemResolverAt(std::chrono::seconds(20), ns.address()));
    log::Capture cap;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(classifier::Run(*db_, config::Config{}, DNSPolicy{slow, &memory, std::chrono::milliseconds(400)}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(cap.Contains("DNS checks of 20 claimed good robots did not finish within 400 ms")) << cap.Text();
    EXPECT_TRUE(cap.Contains("INFO classification done: processed 20 IPs")) << cap.Text();
    EXPECT_EQ(Q("SELECT category||'|'||rdns FROM ip_profile WHERE client_ip = '198.51.100.0'"),
              "robot_good|crawl.googlebot.com");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM ip_profile WHERE category = 'unknown'"), "19");
    EXPECT_EQ(memory.Pending().size(), 20u);
  }
  // Polls for up to a second, because the queries leave from other threads and may reach the
  // socket after the pass has ended.
  for (int i = 0; i < 50 && ns.queries() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(ns.queries(), 0);  // the lookups did reach the stand-in

  // Lookups that time out within the budget: a time-out is an outcome. The
  // pending addresses are checked although they sent nothing new, turn
  // robot_bad, and are not asked about again within the hour.
  auto timing = std::make_shared<CountingResolver>(NewSystemResolverAt(std::chrono::milliseconds(150), ns.address()));
  // The limits are turned round: twenty lookups of 150 ms, eight at a time, need three rounds or
  // about 450 ms, far below 10 s. They end in an error, which counts as unconfirmed.
  const DNSPolicy policy{timing, &memory, std::chrono::seconds(10)};
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, policy));
  EXPECT_EQ(timing->reverse, 20);
  EXPECT_TRUE(memory.Pending().empty());
  EXPECT_EQ(Q("SELECT COUNT(*) FROM ip_profile WHERE category = 'robot_bad' AND rdns = ''"), "20");

  for (int i = 0; i < 20; ++i) Access(fmt::format("198.51.100.{}", i), "/again", kGooglebot);
  Aggregate();
  now_.emplace(*ParseLocal("2026-03-02 12:59:00"));
  ASSERT_TRUE(classifier::Run(*db_, config::Config{}, policy));
  // Still twenty: new rows came in, but the remembered time-outs answer for them within the hour.
  EXPECT_EQ(timing->reverse, 20);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM ip_profile WHERE category = 'robot_bad'"), "20");
}

// Random visitors classified twice over the same rows: once reading every
// row of each address (LoadBehaviour), once reading only what decides the
// verdict. Every profile row must come out the same.
TEST(ClassifyEquivalence, DecidingRowsEqualWholeBehaviour) {
  setenv("TZ", "Asia/Taipei", 1);
  tzset();
  FakeNow now(*ParseLocal("2026-03-02 12:00:00"));
  TempDir dir;
  auto whole = MustOpen(dir.File("whole.db"));
  auto deciding = MustOpen(dir.File("deciding.db"));
  ASSERT_TRUE(whole && deciding);
  std::mt19937 rng(3121);
  const char* agents[] = {kBrowser, kBrowser, kBrowser, kGooglebot, "curl/8.0", "okhttp/4.9", "AhrefsBot/7.0", ""};
  const char* paths[] = {"/", "/a", "/x.CSS", "/y.js", "/z.woff2", "/p.php", "/img.webp", "/q.jsx"};
  const char* referers[] = {"", "-", "https://a/"};
  FakeResolver dns;
  // Every third address gets names that confirm each other, so claimed crawlers split into
  // confirmed and refused ones.
  for (int i = 0; i < 200; i += 3) {
    dns.ptr[fmt::format("198.18.0.{}", i)] = {fmt::format("c{}.googlebot.com.", i)};
    dns.hosts[fmt::format("c{}.googlebot.com", i)] = {fmt::format("198.18.0.{}", i)};
  }
  const DNSPolicy policy{std::shared_ptr<Resolver>(&dns, [](Resolver*) {}), nullptr};
  for (int round = 0; round < 6; ++round) {
    for (auto* db : {whole.get(), deciding.get()}) {
      std::optional<store::Tx> tx;
      if (auto begun = db->Begin()) tx.emplace(std::move(*begun));
      ASSERT_TRUE(tx);
      // Seeded alike for both databases in a round, so they receive the same rows and blocks in
      // the same order; the seed changes from round to round.
      std::mt19937 same(round);
      for (int i = 0; i < 1500; ++i) {
        int ip = static_cast<int>(same() % 200);
        // The choices depend on the address to spread the verdicts: multiples of 5 request just /
        // and /a and so have no static hit, multiples of 7 send no usable referer, and an address
        // switches between two neighbouring agents.
        ASSERT_TRUE(tx->conn().Exec(
            "INSERT INTO access_log (client_ip, req_time, path, status, user_agent, referer) "
            "VALUES (?, '2026-03-02 10:00:00', ?, 200, ?, ?)",
            {fmt::format("198.18.0.{}", ip), paths[same() % (ip % 5 == 0 ? 2 : 8)], agents[(ip + same() % 2) % 8],
             referers[same() % (ip % 7 == 0 ? 2 : 3)]}));
      }
      // A random choice makes some of these rows expired, which must not make an attacker; a later
      // draw of the same address may replace an earlier one.
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(tx->conn().Exec(
            "INSERT OR REPLACE INTO malicious_ip (client_ip, rule_code, severity, status, detected_at) "
            "VALUES (?, 'R1', 'high', ?, '2026-03-02 10:00:00')",
            {fmt::format("198.18.0.{}", same() % 200), same() % 2 ? "blocked" : "expired"}));
      }
      ASSERT_TRUE(tx->Commit());
      tx.reset();
      ASSERT_TRUE(aggregator::Run(*db));
    }
    g_wholeBehaviour = true;
    auto a = classifier::Run(*whole, config::Config{}, policy);
    // Put back before the assertion, as a failed ASSERT returns at once and would leave the global
    // flag set for later tests.
    g_wholeBehaviour = false;
    ASSERT_TRUE(a);
    ASSERT_TRUE(classifier::Run(*deciding, config::Config{}, policy));
    const char* dump =
        "SELECT group_concat(client_ip||'|'||category||'|'||rdns||'|'||updated_at, ';') FROM "
        "(SELECT * FROM ip_profile ORDER BY client_ip)";
    ASSERT_EQ(Scalar(*deciding, dump), Scalar(*whole, dump)) << "round " << round;
  }
  // Equal dumps would prove little if some category did not occur, so each of the seven has to
  // appear at least once.
  for (const char* cat : {"attacker", "app_client", "robot_good", "robot_bad", "ad_crawler", "fixed_user", "unknown"}) {
    EXPECT_NE(Scalar(*whole, "SELECT COUNT(*) FROM ip_profile WHERE category = ?", {cat}), "0") << cat;
  }
}

}  // namespace
}  // namespace qv::classifier
