/*
 * Checks the resolver from raw DNS bytes up to the stored setting. The lower tests call encoding,
 * parsing, merging and settings functions directly; the client tests run lookup and queryOne
 * against a DNSServer whose handler scripts each reply. The RefreshTest fixture joins these
 * layers: it writes a resolv.conf, runs refreshWith on a temporary database, then checks the
 * returned count, the log and the saved settings. Servers must be constructed before the options,
 * because the options carry the server's port.
 */
#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns_server.h"
#include "internal/base/log.h"
#include "internal/netresolve/internal.h"
#include "internal/store/testutil.h"

namespace qv::netresolve {
namespace {

using qv::testing::DNSServer;
using store::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<uint8_t> kPublicV4 = {198, 51, 100, 7};
const std::vector<uint8_t> kLoopback = {127, 0, 0, 1};

// Success gives an empty string, so one comparison checks both that a call succeeded or failed and
// which message it gave.
std::string Err(const auto& r) { return r ? std::string() : r.error().message(); }

// Bytes are joined with dots and each address ends in a semicolon, so no addresses gives an empty
// string and two addresses cannot run together.
std::string Text(const std::vector<addrBytes>& a) {
  std::string out;
  for (const auto& x : a) {
    for (size_t i = 0; i < x.size(); ++i) out += (i ? "." : "") + std::to_string(x[i]);
    out += ";";
  }
  return out;
}

// Answers A questions with one address, AAAA with nothing.
DNSServer::Handler answerA(std::vector<uint8_t> addr) {
  // The bytes are captured by copy because the handler outlives this function's parameter.
  return [addr](const std::vector<uint8_t>& q) -> std::vector<DNSServer::Reply> {
    // An empty answer section counts as a successful query with no address. Silence would make the
    // AAAA half of a lookup wait for its time limit.
    if (DNSServer::QType(q) != kTypeA) return {{DNSServer::Response(q, {})}};
    return {{DNSServer::Response(q, {DNSServer::Record(kTypeA, addr)})}};
  };
}

TEST(RefreshMinutes, ReadsMinutesWithFractionsAndFallsBackTo60) {
  // "1.5" is 90 seconds and is cut down to 1 minute; "0.5" is 30 seconds, cut down to 0, and so
  // falls back. "5s" falls back too, because the unit appended to it makes "5sm".
  const struct {
    std::string value;
    int want;
  } cases[] = {{"15", 15}, {"1.5", 1}, {"0.5", 60}, {"0", 60}, {"-5", 60}, {"abc", 60}, {"5s", 60}, {"", 60}, {" 30 ", 30}};
  for (const auto& c : cases) {
    auto cfg = config::Config::Parse("[blocklist]\ninfra_refresh_minutes = " + c.value + "\n", "t.ini");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(RefreshMinutes(&*cfg), c.want) << c.value;
  }
  EXPECT_EQ(RefreshMinutes(nullptr), 60);
}

TEST(Nameservers, KeepsPlainAddressesInFileOrder) {
  TempDir dir;
  // The first address carries a zone suffix, which rules it out. The tab checks that a separator
  // need not be a space.
  std::ofstream(dir.File("resolv.conf")) << "nameserver fe80::1%eth0\n"
                                            "   # nameserver 203.0.113.1\n"
                                            "; nameserver 203.0.113.2\n"
                                            "nameserver\t192.0.2.53\n"
                                            "search example.net\n"
                                            "nameserver 2001:DB8::0:53\n"
                                            "nameserver 192.0.2.53\n";
  // The repeated server stays in the list, and the IPv6 address comes back in lower case with its
  // zero groups compressed.
  EXPECT_THAT(nameservers(dir.File("resolv.conf")), ElementsAre("192.0.2.53", "2001:db8::53", "192.0.2.53"));
  EXPECT_THAT(nameservers(dir.File("missing")), IsEmpty());
}

TEST(DNSWire, NamesPortsAndQueries) {
  // An IPv6 address has colons of its own, so it needs brackets before a port can follow.
  EXPECT_EQ(withPort("2001:db8::53"), "[2001:db8::53]:53");
  EXPECT_EQ(withPort("192.0.2.53"), "192.0.2.53:53");
  EXPECT_EQ(withPort("127.0.0.1:5353"), "127.0.0.1:5353");
  EXPECT_EQ(withPort("[::1]:5353"), "[::1]:5353");

  // Outer spaces and one trailing dot are dropped. Each label follows its length byte, and a zero
  // byte ends the name.
  EXPECT_EQ(*encodeName(" a.bc. "), (std::vector<uint8_t>{1, 'a', 2, 'b', 'c', 0}));
  EXPECT_EQ(Err(encodeName(".")), "dns: empty name");
  EXPECT_EQ(Err(encodeName("a..b")), "dns: bad label \"\" in \"a..b\"");
  // DNS limits a label to 63 bytes, so 64 is the first length refused.
  EXPECT_EQ(Err(encodeName(std::string(64, 'x') + ".net")), "dns: bad label \"" + std::string(64, 'x') + "\" in \"" +
                                                               std::string(64, 'x') + ".net\"");

  auto q = buildQuery("a.b", kTypeAAAA);
  ASSERT_TRUE(q.has_value());
  // The two ID bytes are skipped. The rest is the flags with recursion desired, a count of one
  // question, three zero counts, the name, type 28 and class 1.
  EXPECT_EQ(std::vector<uint8_t>(q->begin() + 2, q->end()),
            (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 28, 0, 1}));
}

TEST(DNSWire, ParseAnswersEdgeCases) {
  const std::vector<uint8_t> query = *buildQuery("h.example", kTypeA);
  // Taken from the query itself, so the replies built from that query match unless a case alters
  // them.
  const std::vector<uint8_t> id(query.begin(), query.begin() + 2);
  // A CNAME whose owner is a compression pointer, then the A record.
  const auto cname = DNSServer::Record(5, {3, 'w', 'w', 'w', 0xc0, 12});
  const auto a = DNSServer::Record(kTypeA, kPublicV4);
  auto withID = [&](std::vector<uint8_t> r, uint8_t b0) {
    r[0] = b0;
    return r;
  };
  // The number of bytes removed decides which bounds check is reached. An A record ends in 4
  // address bytes, so cutting 2 shortens the data, while cutting 8 reaches back into the fixed
  // fields before it.
  auto cut = [](std::vector<uint8_t> r, size_t n) {
    r.resize(r.size() - n);
    return r;
  };
  // An empty wantErr means the parse must succeed, and wantAddrs is compared only then. The two
  // truncated cases differ on purpose: a truncated reply is an error only if it yielded no
  // address.
  const struct {
    std::string name;
    std::vector<uint8_t> resp;
    std::string wantAddrs, wantErr;
  } cases[] = {
      {"cname then A", DNSServer::Response(query, {cname, a}), "198.51.100.7;", ""},
      {"short", {1, 2, 3}, "", "dns: response shorter than a header"},
      {"wrong id", withID(DNSServer::Response(query, {a}), static_cast<uint8_t>(id[0] ^ 1)), "", "dns: transaction id mismatch"},
      {"rcode", DNSServer::Response(query, {}, 0x80, 3), "", "dns: server returned rcode 3"},
      {"truncated, no address", DNSServer::Response(query, {}, 0x82), "", "dns: response truncated"},
      {"truncated with an address", DNSServer::Response(query, {a}, 0x82), "198.51.100.7;", ""},
      {"answer data cut", cut(DNSServer::Response(query, {a}), 2), "", "dns: answer data overruns the message"},
      {"answer header cut", cut(DNSServer::Response(query, {a}), 8), "", "dns: answer header overruns the message"},
      {"question cut", cut(query, 3), "", "dns: question section overruns the message"},
      {"no answers", DNSServer::Response(query, {}), "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseAnswers(id, c.resp, kTypeA);
    EXPECT_EQ(Err(r), c.wantErr) << c.name;
    if (r) {
      EXPECT_EQ(Text(*r), c.wantAddrs) << c.name;
    }
  }
  // The question of "question cut" has a valid header claiming one question.
  EXPECT_EQ(Err(skipName(std::vector<uint8_t>{0xc0}, 0)), "dns: truncated compression pointer");
  // 70 exceeds the 63-byte limit but lacks the two top bits that mark a compression pointer, so it
  // is neither a length nor a pointer.
  EXPECT_EQ(Err(skipName(std::vector<uint8_t>{70, 'x'}, 0)), "dns: invalid label length 70");
  EXPECT_EQ(Err(skipName(std::vector<uint8_t>{3, 'a'}, 0)), "dns: name overruns the message");
}

TEST(DNSClient, AnswersOverUDPWithTheRightID) {
  DNSServer s(answerA(kPublicV4));
  auto r = lookup(s.server(), "hub.example");
  // The AAAA reply holds no address, yet the lookup succeeds because the A query brought one.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Text(*r), "198.51.100.7;");
  EXPECT_EQ(s.queries(), 2);  // A and AAAA
}

TEST(DNSClient, WrongIDAndStrangersAreNotTakenAndSilenceIsBounded) {
  // A stranger's answer is never read (the socket is connected to the
  // server); the server's own answer with a wrong ID fails the exchange.
  DNSServer wrong([](const std::vector<uint8_t>& q) -> std::vector<DNSServer::Reply> {
    auto good = DNSServer::Response(q, {DNSServer::Record(kTypeA, {203, 0, 113, 66})});
    auto bad = good;
    // Flipping every bit of the first ID byte guarantees a mismatch whatever ID the query used.
    bad[0] ^= 0xff;
    // The stranger's reply goes first and has the right ID. Had it been read, queryOne would have
    // returned an address instead of the expected error.
    return {{good, true}, {bad}};
  });
  EXPECT_EQ(Err(queryOne(wrong.server(), "hub.example", kTypeA, std::chrono::milliseconds(500))),
            "dns: transaction id mismatch");

  DNSServer silent([](const std::vector<uint8_t>&) { return std::vector<DNSServer::Reply>{}; });
  const auto start = std::chrono::steady_clock::now();
  auto r = queryOne(silent.server(), "hub.example", kTypeA, std::chrono::milliseconds(300));
  EXPECT_THAT(Err(r), ::testing::HasSubstr("no answer from 127.0.0.1:"));
  // Two seconds leaves slack for a slow machine but stays under the default limit of 3 seconds, so
  // ignoring the 300 ms argument would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Cache, MergeKeepsSevenDaysAndRepairsUnreadableTimes) {
  const TimePoint now = *ParseRFC3339("2026-03-20T12:00:00Z");
  const std::map<std::string, std::string> cached = {
      {"192.0.2.1", "2026-03-12T12:00:00Z"},  // 8 days old
      {"192.0.2.2", "2026-03-15T12:00:00Z"},
      {"192.0.2.3", "yesterday"},
      {"not-an-address", "2026-03-19T12:00:00Z"},
  };
  // The first entry is past the seven days and goes; the second keeps its own time. The unreadable
  // time becomes now, and the key that is no address is dropped although its time is recent.
  auto m = merge(cached, {"198.51.100.7"}, now);
  // Built with the formatter merge uses, because a literal would match in one time zone only.
  const std::string nowText = FormatRFC3339Local(now);
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"192.0.2.2", "2026-03-15T12:00:00Z"}, {"192.0.2.3", nowText}, {"198.51.100.7", nowText}}));
  EXPECT_THAT(decode("not json"), IsEmpty());
  // One value that is not a string makes the whole object count as unreadable.
  EXPECT_THAT(decode("{\"192.0.2.1\": 5}"), IsEmpty());
  EXPECT_THAT(decode("  "), IsEmpty());
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Open(dir_.File("q.db"));
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference db_
    // without checking it.
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  void resolv(const std::vector<std::string>& servers) {
    std::ofstream f(dir_.File("resolv.conf"));
    for (const auto& s : servers) f << "nameserver " << s << "\n";
  }
  // One port serves every server, since the resolv.conf lines written here name none. The short
  // exchange limit keeps tests with a silent server quick.
  refreshOptions opts(uint16_t port) {
    refreshOptions o;
    o.resolvConf = dir_.File("resolv.conf");
    o.port = port;
    o.names = {"hub.example", "www.example"};
    o.exchange = std::chrono::milliseconds(300);
    return o;
  }
  // A missing row gives an empty string, the same as an empty value.
  std::string setting(std::string_view name) {
    std::string v;
    (void)db_->Query("SELECT value FROM app_settings WHERE name = ?", {name}, [&](const store::Row& r) { v = r.Text(0); });
    return v;
  }
  // Declared before db_ so that it is destroyed after it: the database closes while its directory
  // object still exists.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(RefreshTest, LoopbackOnTheFirstServerThenAPublicAddressOnTheNext) {
  DNSServer loop(answerA(kLoopback));
  // Listens on a second loopback address but on the first server's port, because the options hold
  // a single port for both.
  DNSServer good(answerA(kPublicV4), "127.0.0.2", loop.port());
  resolv({"127.0.0.1", "127.0.0.2"});
  auto o = opts(loop.port());
  o.names = {"hub.example"};
  log::Capture logs;
  auto n = refreshWith(*db_, o);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  const std::string text = logs.Text();
  // The two lines are the loopback warning and the closing summary. A third would mean the name
  // was wrongly counted as failed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(logs.Contains("WARNING: [netresolve] hub.example resolves to 127.0.0.1 via 127.0.0.1; ignoring that answer"));
  EXPECT_THAT(decode(setting("net.infra_ips")), ElementsAre(::testing::Key("198.51.100.7")));
}

TEST_F(RefreshTest, NothingResolvedKeepsTheCache) {
  DNSServer loop(answerA(kLoopback));
  resolv({"127.0.0.1"});
  // The entry is far older than seven days, so merge would drop it. Finding it unchanged shows
  // that merge was not run.
  ASSERT_TRUE(config::SaveSetting(*db_, "net.infra_ips", "{\"192.0.2.9\":\"2000-01-01T00:00:00Z\"}"));
  log::Capture logs;
  auto n = refreshWith(*db_, opts(loop.port()));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(logs.Contains("WARNING: [netresolve] resolved none of hub.example, www.example; keeping the previous cache"));
  EXPECT_EQ(setting("net.infra_ips"), "{\"192.0.2.9\":\"2000-01-01T00:00:00Z\"}");
}

TEST_F(RefreshTest, StoresTheAddressesAndKeepsOldEntriesWhenANameFails) {
  int calls = 0;
  // A query has 12 header bytes, then the first label's length at index 12 and its first letter at
  // index 13, which tells the two names apart.
  DNSServer s([&](const std::vector<uint8_t>& q) -> std::vector<DNSServer::Reply> {
    ++calls;
    // hub.example answers; www.example is met with silence.
    if (q.size() > 13 && q[13] == 'w') return {};
    return answerA(kPublicV4)(q);
  });
  resolv({"127.0.0.1"});
  ASSERT_TRUE(config::SaveSetting(*db_, "net.infra_ips", "{\"192.0.2.9\":\"2000-01-01T00:00:00Z\",\"2001:db8::9\":\"2026-03-18T00:00:00Z\"}"));
  log::Capture logs;
  auto o = opts(s.port());
  // The fixed clock puts the second cached entry two days in the past on whatever day the test
  // runs.
  o.clock = [] { return *ParseRFC3339("2026-03-20T12:00:00Z"); };
  auto n = refreshWith(*db_, o);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // One address is new and one is kept; the expired entry is gone.
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(logs.Contains("could not resolve www.example; keeping their cached addresses"));
  EXPECT_TRUE(logs.Contains("INFO: [netresolve] infrastructure whitelist holds 2 address(es): 198.51.100.7 2001:db8::9"));
  auto stored = decode(setting("net.infra_ips"));
  EXPECT_EQ(stored.size(), 2u);
  // Only addresses seen in this refresh get a new time, so a kept entry goes on ageing.
  EXPECT_EQ(stored["2001:db8::9"], "2026-03-18T00:00:00Z");
  EXPECT_FALSE(setting("net.infra_last_resolved").empty());
}

TEST_F(RefreshTest, NoNameserverWritesNothing) {
  resolv({"fe80::1%eth0"});
  log::Capture logs;
  auto n = refreshWith(*db_, opts(53));
  ASSERT_TRUE(n.has_value());
  // Zero comes from the early return, which does not read the cache.
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(logs.Contains("no nameserver available"));
}

}  // namespace
}  // namespace qv::netresolve
