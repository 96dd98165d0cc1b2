// The home-location lookup against an echo service on 127.0.0.1 and a
// MaxMind file written by the test.
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/classifier/testdata/mmdbgen.h"
#include "internal/daemon/daemon.h"
#include "internal/store/testutil.h"
#include "tests/http/server.h"

namespace qv::daemon {
namespace {

using store::testing::Scalar;
using store::testing::TempDir;

const TimePoint kNow = *ParseLocal("2026-12-17 04:00:00");

// Each test gets its own directory, database and MaxMind file. The lookup runs for real over them,
// and the tests read its effects back from app_settings and the captured log.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testing::MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    mmdb_ = dir_.File("city.mmdb");
    // The first network has coordinates with more than four decimals, to show rounding. The second
    // sits at 0,0, which the lookup must treat as not found. The third has a city name in German
    // alone.
    ASSERT_TRUE(classifier::testing::WriteMMDB(
        mmdb_, {{"198.51.100.0/24", "NL", {{"en", "Amsterdam"}}, std::make_pair(52.37403, 4.88969)},
                {"203.0.113.0/24", "ZZ", {}, std::make_pair(0.0, 0.0)},
                {"2001:db8::/32", "DE", {{"de", "Köln"}}, std::make_pair(50.9375, 6.9603)}}));
  }
  // The program borrows the fixture's database by raw pointer, so it must not outlive the fixture.
  // The ini text is appended after the [database] section and has to open a section of its own.
  std::unique_ptr<Program> program(const std::string& echoURL, const std::string& ini) {
    Env env;
    env.echoURL = echoURL;
    // A fixed clock lets a test compare the stored echo stamp exactly.
    env.clock = [] { return kNow; };
    auto cfg = config::Config::Parse("[database]\npath = " + dir_.File("q.db") + "\n" + ini, "t.ini");
    EXPECT_TRUE(cfg);
    return std::make_unique<Program>(db_.get(), *cfg, "1.2.3", env);
  }
  // Left out of the ini, this makes the geo lookup find nothing, which the Position test uses.
  std::string geo() { return "[geoip]\ndb_path = " + mmdb_ + "\n"; }
  std::string row(const std::string& name) {
    auto v = db_->QueryText("SELECT value FROM app_settings WHERE name = ?", {name});
    return v && *v ? **v : "<none>";
  }
  // The assertion ends this helper alone; the calling test goes on after a failure here.
  void setRow(const std::string& name, const std::string& value) {
    ASSERT_TRUE(config::SaveSetting(*db_, name, value));
  }

  // Declared first so that it is destroyed last, after the database inside it has been closed.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::string mmdb_;
};

// The oversized answer is 12 characters of address, 60 spaces and "junk", 76 bytes in all. The cut
// at 64 leaves the address and 52 spaces, and trimming then yields a valid address.
TEST_F(Home, EchoAnswersAreJudgedAfterTrimmingAndCutting) {
  struct Case {
    std::string name, answer, want;  // want: the stored echo address, "" when refused
  } cases[] = {
      {"trailing newline", "198.51.100.7\n", "198.51.100.7"},
      {"IPv6", "  2001:db8::5 \r\n", "2001:db8::5"},
      {"private", "10.0.0.5\n", ""},
      {"unspecified", "0.0.0.0", ""},
      {"an address then more than 64 bytes", "198.51.100.7" + std::string(60, ' ') + "junk", "198.51.100.7"},
      {"an error page", "<html><body>502 Bad Gateway</body></html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case would otherwise answer for this one, both as a reported address
    // and as a stored result.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    httptest::Server echo(c.answer);
    ASSERT_TRUE(echo.ok());
    log::Capture log;
    program(echo.URL(), geo())->resolveHomeLocation();
    // One request also for refused answers: the lookup does not try again.
    EXPECT_EQ(echo.Requests(), 1);
    if (c.want.empty()) {
      EXPECT_EQ(row("net.public_ip_echo"), "<none>");
      // A refused answer leaves the candidate empty, so the lookup returns before it writes the
      // map rows.
      EXPECT_EQ(row("map.home_ip"), "<none>");
      EXPECT_TRUE(log.Contains("WARNING: home location: cannot determine public IP")) << log.Text();
    } else {
      EXPECT_EQ(row("net.public_ip_echo"), c.want);
      EXPECT_EQ(row("net.public_ip_echo_at"), FormatRFC3339Local(kNow));
      EXPECT_EQ(row("map.home_ip"), c.want);
    }
  }
}

// The order under test is the reported row, then [blocklist], then [net], then the echo service.
// An unacceptable value from the row goes straight to the echo service, without a look at the
// file.
TEST_F(Home, WhereTheCandidateComesFrom) {
  struct Case {
    std::string name;
    std::optional<std::string> reported;  // the "net.public_ip" row, none: no row
    std::string ini;
    bool asksEcho;
    std::string homeIP;
  } cases[] = {
      {"reported public address", "198.51.100.9", "", false, "198.51.100.9"},
      {"reported private address", "10.0.0.5", "", true, "198.51.100.7"},
      {"reported loopback", "127.0.0.1", "", true, "198.51.100.7"},
      {"reported garbage", "auto", "", true, "198.51.100.7"},
      {"empty row beats the file", "", "[blocklist]\npublic_ip = 198.51.100.20\n", true, "198.51.100.7"},
      {"[blocklist] public_ip", std::nullopt, "[blocklist]\npublic_ip = 198.51.100.20\n", false, "198.51.100.20"},
      {"[blocklist] before [net]", std::nullopt,
       "[blocklist]\npublic_ip = 198.51.100.20\n[net]\npublic_ip = 198.51.100.21\n", false, "198.51.100.20"},
      {"[blocklist] not an address: [net]", std::nullopt,
       "[blocklist]\npublic_ip = my-host\n[net]\npublic_ip = 198.51.100.21\n", false, "198.51.100.21"},
      {"[net] public_ip alone", std::nullopt, "[net]\npublic_ip = 198.51.100.21\n", false, "198.51.100.21"},
      {"configured private", std::nullopt, "[blocklist]\npublic_ip = 192.168.1.2\n", true, "198.51.100.7"},
      {"nothing anywhere", std::nullopt, "", true, "198.51.100.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    // An empty string still makes a row here; std::nullopt is what leaves the row out.
    if (c.reported) setRow("net.public_ip", *c.reported);
    // The echo address differs from the addresses in the table's other sources, so map.home_ip
    // alone shows which source won.
    httptest::Server echo("198.51.100.7\n");
    ASSERT_TRUE(echo.ok());
    program(echo.URL(), geo() + c.ini)->resolveHomeLocation();
    // The request count proves that an acceptable reported or configured address spares the
    // network call.
    EXPECT_EQ(echo.Requests(), c.asksEcho ? 1 : 0);
    EXPECT_EQ(row("map.home_ip"), c.homeIP);
    if (!c.asksEcho) {
      EXPECT_EQ(row("net.public_ip_echo"), "<none>");
    }
  }
}

// The reported address is acceptable in each case, so the results differ by the geo lookup alone.
// 52.37403,4.88969 is stored as 52.3740,4.8897.
TEST_F(Home, Position) {
  struct Case {
    std::string name, ip, ini, homeAuto, line;
  } cases[] = {
      {"found", "198.51.100.9", geo(), "52.3740,4.8897",
       "INFO: home location resolved: 198.51.100.9 -> 52.3740,4.8897 Amsterdam\n"},
      {"IPv6, city in another language", "2001:db8::1", geo(), "50.9375,6.9603",
       "INFO: home location resolved: 2001:db8::1 -> 50.9375,6.9603 Köln\n"},
      {"0,0 is not found", "203.0.113.9", geo(), "earlier",
       "WARNING: home location: geo lookup found no coordinates for 203.0.113.9\n"},
      {"no MaxMind file configured", "198.51.100.9", "", "earlier",
       "WARNING: home location: geo lookup found no coordinates for 198.51.100.9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRow("net.public_ip", c.ip);
    // A marker value: it must survive when no coordinates are found and be replaced when they are.
    setRow("map.home_auto", "earlier");
    log::Capture log;
    // With a closed echo address, a lookup that wrongly asked the echo service would get no answer
    // to use.
    program(httptest::Server::ClosedURL(), c.ini)->resolveHomeLocation();
    // The whole text is compared, so an extra log line fails the test too.
    EXPECT_EQ(log.Text(), c.line);
    EXPECT_EQ(row("map.home_ip"), c.ip);
    EXPECT_EQ(row("map.home_auto"), c.homeAuto);
  }
}

// A host that is offline for a while keeps the position it had before.
TEST_F(Home, UnreachableEchoChangesNoRow) {
  setRow("map.home_ip", "198.51.100.1");
  setRow("map.home_auto", "1.0000,2.0000");
  log::Capture log;
  program(httptest::Server::ClosedURL(), geo())->resolveHomeLocation();
  EXPECT_EQ(log.Text(),
            "WARNING: home location: cannot determine public IP (the hub has not reported one and the echo service "
            "is unreachable)\n");
  // Joining the rows in name order checks values and absence at once: an added net.public_ip_echo
  // row would show up in the string.
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(name || '=' || value, ';') FROM (SELECT * FROM app_settings WHERE name LIKE 'map.%' OR name LIKE 'net.%' ORDER BY "
                         "name)"),
            "map.home_auto=1.0000,2.0000;map.home_ip=198.51.100.1");
}

}  // namespace
}  // namespace qv::daemon
