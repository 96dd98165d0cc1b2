/*
 * Checks how the never-block baseline is put together from the configuration, the stored settings
 * and the host's interfaces. Table tests cover the parsing of addresses and of remembered address
 * lists; the database fixture gives each test its own store and judges echo ages against one fixed
 * noon. Tests that need exact interface entries enter a fresh network namespace and are skipped
 * where that is not possible. Warnings about unusable values are remembered for the whole process,
 * so a value expected in the log must not have been read from the same place by an earlier case.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/testutil.h"
#include "internal/store/testutil.h"

namespace qv::blocker {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using store::testing::MustOpen;
using store::testing::TempDir;
using testing::Cfg;
using testing::FreshNetns;
using testing::IP;

// The text is read as local time and hoursAgo writes its stamps with the local offset, so the ages
// come out the same in every time zone.
TimePoint fixedNow() { return *ParseLocal("2026-03-10 12:00:00"); }
Clock fixedClock() {
  return [] { return fixedNow(); };
}

TEST(PublicIPAcceptable, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"8.8.8.8", true},        {" 8.8.8.8\n", true},      {"2001:db8::1", true},   {"::ffff:8.8.8.8", true},
      {"100.64.1.1", false},    {"169.254.1.1", false},    {"::1", false},          {"::ffff:10.0.0.1", false},
      {"0.0.0.0", false},       {"::", false},             {"192.168.1.5", false},  {"fe80::1", false},
      {"8.8.8.0/24", false},    {"8.8.8.8/32", false},     {"auto", false},         {"", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicIPAcceptable(c.text), c.want) << c.text;
}

TEST(DecodeSeen, JSONObjectOrOlderCommaForm) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {R"({"203.0.113.9":"2026-03-01T10:00:00Z","not-an-ip":"2026-03-01T10:00:00Z"})", {"203.0.113.9"}},
      {R"({"2001:db8::9":"x","198.51.100.4":"y"})", {"198.51.100.4", "2001:db8::9"}},
      {R"({" 203.0.113.9":"x","203.0.113.0/24":"y","fe80::1%eth0":"z"})", {}},
      {"203.0.113.9, 198.51.100.4", {"203.0.113.9", "198.51.100.4"}},
      {" 203.0.113.9 ,,junk, 10.0.0.0/8,2001:db8::1", {"203.0.113.9", "2001:db8::1"}},
      {R"({"203.0.113.9": 5})", {}},  // not an object of texts: read as the comma form
      {"[\"203.0.113.9\"]", {}},
  };
  for (const auto& c : cases) EXPECT_THAT(decodeSeen(c.text), ElementsAreArray(c.want)) << c.text;
}

class BaselineDB : public ::testing::Test {
 protected:
  void SetUp() override { db_ = MustOpen(dir_.File("quorvane.db")); }

  void setting(const std::string& name, const std::string& value) {
    // A failed assertion leaves just this helper, not the calling test, which goes on with the
    // setting unsaved and the failure recorded.
    ASSERT_TRUE(config::SaveSetting(*db_, name, value).has_value());
  }
  // An RFC 3339 stamp this many hours before the fixed now.
  static std::string hoursAgo(int h) { return FormatRFC3339Local(fixedNow() - std::chrono::hours(h)); }

  // Declared before the database so that it is destroyed after it: the store closes while its
  // directory object still exists.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

// Each source is tried with the lower ones filled in, to show which one wins. The echo rows
// bracket the 72-hour limit at 71, 72 and 73 hours, and hoursAgo(-5) stamps 17:00 on the fixed
// day, an age of minus five hours that still counts as fresh.
TEST_F(BaselineDB, PublicAddressPrecedence) {
  struct Case {
    const char* name;
    std::string configured, reported, echo, echoAt;
    std::string wantIP, wantSource;
    // Must differ between rows that read it from the same place, because a repeated value is
    // logged once per process.
    std::string warned;  // the unusable value the log must name, if any
  } cases[] = {
      {"configuration wins", "203.0.113.5", "198.51.100.7", "8.8.8.8", hoursAgo(1), "203.0.113.5", "public_ip", ""},
      {"configuration trimmed", " 203.0.113.5 ", "", "", "", "203.0.113.5", "public_ip", ""},
      {"configured prefix", "203.0.113.0/29", "", "", "", "203.0.113.0/29", "public_ip", ""},
      {"hub's report next", "", "198.51.100.7", "8.8.8.8", hoursAgo(1), "198.51.100.7", "public_ip", ""},
      {"echo 71 hours old", "", "", "8.8.8.8", hoursAgo(71), "8.8.8.8", "echo", ""},
      {"echo exactly 72 hours old", "", "", "8.8.8.8", hoursAgo(72), "8.8.8.8", "echo", ""},
      {"echo 73 hours old", "", "", "8.8.8.8", hoursAgo(73), "", "", ""},
      {"echo stamped in the future", "", "", "8.8.8.8", hoursAgo(-5), "8.8.8.8", "echo", ""},
      {"private echo", "", "", "192.168.1.5", hoursAgo(1), "", "", ""},
      {"echo without a readable stamp", "", "", "8.8.8.8", "yesterday", "", "", ""},
      {"configured word falls through", "auto", "198.51.100.7", "", "", "198.51.100.7", "public_ip", "\"auto\""},
      {"configured typo and nothing else", "203.0.113.555", "", "", "", "", "", "\"203.0.113.555\""},
      {"reported word falls through", "", "unknown", "8.8.8.8", hoursAgo(2), "8.8.8.8", "echo", "\"unknown\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one database, so a setting left by the previous row would otherwise take part
    // in this one.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings").has_value());
    if (!c.reported.empty()) setting("net.public_ip", c.reported);
    if (!c.echo.empty()) setting("net.public_ip_echo", c.echo);
    if (!c.echoAt.empty()) setting("net.public_ip_echo_at", c.echoAt);
    // An empty value still writes the key; it trims to nothing and counts as unset, without a
    // warning.
    const auto cfg = Cfg("[blocklist]\npublic_ip = " + c.configured + "\n");
    // Starts after the settings are written, so the text compared below comes from the lookups.
    log::Capture logs;
    const PublicAddress got = PublicIP(db_.get(), cfg, fixedClock());
    EXPECT_EQ(got.IP, c.wantIP);
    EXPECT_EQ(got.Source, c.wantSource);
    // This is a second full lookup with the same input. In the rows with an unusable value it
    // meets that value again, which is what makes the count of one log line below meaningful.
    EXPECT_EQ(PublicIPKnown(db_.get(), cfg, fixedClock()), !c.wantIP.empty());
    if (c.warned.empty()) {
      EXPECT_EQ(logs.Text(), "");
    } else {
      // One line naming the value, however often it is read.
      const std::string text = logs.Text();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_TRUE(logs.Contains("WARNING [blocker] ignoring ")) << logs.Text();
      EXPECT_TRUE(logs.Contains(c.warned)) << logs.Text();
    }
  }
}

TEST_F(BaselineDB, SettingsReadAsEmptyWithoutADatabase) {
  EXPECT_EQ(settingValue(nullptr, "net.public_ip"), "");
  setting("net.public_ip", "  198.51.100.7 ");
  EXPECT_EQ(settingValue(db_.get(), "net.public_ip"), "198.51.100.7");
  // Without the table the query itself fails, which must read as empty just like a missing row or
  // a null database.
  ASSERT_TRUE(db_->Exec("DROP TABLE app_settings").has_value());
  EXPECT_EQ(settingValue(db_.get(), "net.public_ip"), "");
  const auto cfg = Cfg("");
  EXPECT_FALSE(PublicIPKnown(nullptr, cfg, fixedClock()));
  auto base = BaselineWhitelist(db_.get(), cfg, fixedClock());
  // Just a lower bound, because this test runs in the host's own network and its interfaces may
  // add entries. It asserts, since the two lines after it index the vector.
  ASSERT_GE(base.size(), 2u);
  EXPECT_EQ(base[0], (WhitelistEntry{"127.0.0.0/8", "loopback"}));
  EXPECT_EQ(base[1], (WhitelistEntry{"::1", "loopback"}));
}

// Addresses put on interfaces of a fresh network namespace give exactly
// their entries: private ones also their network.
TEST(InterfaceEntries, FromAddressesInANamespace) {
  FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << ns.Reason();
  // A new namespace has its loopback down and without addresses, so an empty list also shows that
  // no host address leaks into the comparison below.
  EXPECT_THAT(interfaceEntries(), IsEmpty());
  IP("link add qv0 type veth peer name qv1");
  IP("addr add 192.168.1.20/24 dev qv0");
  IP("addr add 203.0.113.7/24 dev qv0");
  IP("addr add 100.64.1.1/10 dev qv1");
  // A full-width mask still yields two entries, the bare address and the same address with /32.
  IP("addr add 10.1.2.3/32 dev qv1");
  // nodad skips duplicate address detection, so the address does not first sit in a tentative
  // state.
  IP("-6 addr add fe80::1/64 dev qv0 nodad");
  IP("-6 addr add 2001:db8::5/64 dev qv1 nodad");
  IP("-6 addr add fd00::7/8 dev qv1 nodad");
  const auto got = interfaceEntries();
  const std::vector<WhitelistEntry> want = {
      {"192.168.1.20", "interface"}, {"192.168.1.0/24", "interface"}, {"203.0.113.7", "interface"},
      {"100.64.1.1", "interface"},   {"100.64.0.0/10", "interface"},  {"10.1.2.3", "interface"},
      {"10.1.2.3/32", "interface"},  {"fe80::1", "interface"},        {"fe80::/64", "interface"},
      {"2001:db8::5", "interface"},  {"fd00::7", "interface"},        {"fd00::/8", "interface"},
  };
  EXPECT_THAT(got, UnorderedElementsAreArray(want));
  // A private address's network follows the address itself.
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].CIDR.find('/') == std::string::npos) continue;
    // A network is added right after its address, so it cannot come first; this also guards the
    // index i - 1.
    ASSERT_GT(i, 0u);
    const std::string addr = got[i - 1].CIDR;
    EXPECT_TRUE(parseTarget(got[i].CIDR)->contains(parseAddr(addr)->family, parseAddr(addr)->value))
        << got[i].CIDR << " after " << addr;
  }
}

TEST(InterfaceEntries, LoopbackOnceUp) {
  FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << ns.Reason();
  IP("link set lo up");
  EXPECT_THAT(interfaceEntries(), UnorderedElementsAreArray(std::vector<WhitelistEntry>{
                                      {"127.0.0.1", "interface"},
                                      {"127.0.0.0/8", "interface"},
                                      {"::1", "interface"},
                                      {"::1/128", "interface"},
                                  }));
}

TEST_F(BaselineDB, WholeBaselineInANamespace) {
  FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << ns.Reason();
  // The loopback stays down and holds this one public address, so the interfaces contribute a
  // single entry and the full order can be compared.
  IP("addr add 203.0.113.7/24 dev lo");
  setting("net.hub_ip", R"({"203.0.113.9":"2026-03-01T10:00:00Z","not-an-ip":"2026-03-01T10:00:00Z"})");
  // Uses the comma form while the hub setting uses JSON, so both stored forms pass through the
  // whole baseline.
  setting("net.infra_ips", "198.51.100.4, 192.0.2.8");
  const auto cfg = Cfg("");

  // No public address anywhere.
  EXPECT_THAT(BaselineWhitelist(db_.get(), cfg, fixedClock()),
              ElementsAre(WhitelistEntry{"127.0.0.0/8", "loopback"}, WhitelistEntry{"::1", "loopback"},
                          WhitelistEntry{"203.0.113.7", "interface"}, WhitelistEntry{"203.0.113.9", "hub_ip"},
                          WhitelistEntry{"198.51.100.4", "hidden"}, WhitelistEntry{"192.0.2.8", "hidden"}));
  // A public address on an interface is protected but does not make the public address known; that
  // takes the configuration, the hub's report or a fresh echo.
  EXPECT_FALSE(PublicIPKnown(db_.get(), cfg, fixedClock()));

  // The next call picks this up because nothing is cached between calls, and the new entry lands
  // between the interface and hub entries.
  setting("net.public_ip", "198.51.100.77");
  EXPECT_THAT(BaselineWhitelist(db_.get(), cfg, fixedClock()),
              ElementsAre(WhitelistEntry{"127.0.0.0/8", "loopback"}, WhitelistEntry{"::1", "loopback"},
                          WhitelistEntry{"203.0.113.7", "interface"}, WhitelistEntry{"198.51.100.77", "public_ip"},
                          WhitelistEntry{"203.0.113.9", "hub_ip"}, WhitelistEntry{"198.51.100.4", "hidden"},
                          WhitelistEntry{"192.0.2.8", "hidden"}));
  EXPECT_TRUE(WhitelistEntry({"198.51.100.4", "hidden"}).Hidden());
}

}  // namespace
}  // namespace qv::blocker
