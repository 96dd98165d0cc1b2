/*
 * Checks the log line parsers by feeding tables of sample lines through them and comparing the
 * records that come back field by field. Access lines run twice over, once through the public
 * functions with their scanners and once through the same parse driven by the reference patterns,
 * so the two matchers must agree on one expected result. Rejected rows must leave the empty
 * record. Expected times are written as local text, so a test that compares such text holds a
 * ScopedTZ while it parses and formats. Small helpers build the lines, and the rows state what
 * differs from a default record.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/scoped_tz.h"
#include "internal/base/timetext.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"

// The case tables name only the fields that differ from a default; g++ 12
// warns about every member a designated initializer leaves to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::collector {
namespace {

using namespace std::chrono_literals;

// POSIX zone strings: no zone database needed.
constexpr const char* kTaipei = "CST-8";                       // UTC+8, no summer time
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";  // EU summer time


// Gives whole seconds in the zone in force at the moment of the call, so it has to run under the
// same ScopedTZ as the parse it checks. A fraction does not show in this text, which is why tests
// that care about one also call subSecond.
std::string localText(TimePoint t) { return FormatLocal(t); }

// Nanoseconds past the whole second.
int64_t subSecond(TimePoint t) {
  // The cast fixes the unit to nanoseconds whatever tick the clock uses, so the arithmetic below
  // and the expected values in the tables do not depend on the platform's clock resolution.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A C++ remainder takes the sign of the dividend, so a time before 1970 would give a negative
  // fraction. Adding a full second and reducing again brings it into 0..999999999: -750000000
  // becomes 250000000, while 250000000 stays as it is.
  return ((ns % 1000000000) + 1000000000) % 1000000000;
}

// The result is dereferenced without a test, so pass only fields that name a real date and time.
// The fields are read in the zone in force now, so the same call under another ScopedTZ gives
// another instant.
TimePoint local(int y, int mo, int d, int h, int mi, int s) { return *LocalFromFields(y, mo, d, h, mi, s); }

// Must stay above kLine, which is built from it: objects at namespace scope in one source file are
// initialised in order of definition, and the other order would read a string that is not yet
// constructed.
const std::string kUA = "Mozilla/5.0 (X11; Linux x86_64)";
// The -0700 offset is there to be ignored. The expected time is 13:55:36 in whatever zone the test
// sets, so a parser that applied the offset would fail every test using this line.
const std::string kLine = "203.0.113.5 - - [10/Oct/2023:13:55:36 -0700] \"GET /a?b=1 HTTP/1.1\" 200 2326 "
                          "\"http://example.com/\" \"" + kUA + "\"";

// ---- Cut rule ------------------------------------------------------------------

TEST(Truncate, CutsByCodePointsAndRepairsOnlyWhenItCuts) {
  // The limit n counts characters, not bytes: three two-byte letters pass a limit of 3 although
  // they take six bytes. Some literals are split, as in "a\xFF" "b", because a hex escape takes in
  // all hex digits that follow it and would swallow the b.
  struct Case {
    const char* name;
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"shorter ascii unchanged", "abc", 5, "abc"},
      {"exact length unchanged", "abcde", 5, "abcde"},
      {"ascii cut", "abcdef", 3, "abc"},
      {"multibyte counted as one", "\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"multibyte cut between characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"four-byte character kept whole", "a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
      {"invalid byte kept when nothing is cut", "a\xFF" "b", 3, "a\xFF" "b"},
      {"invalid byte replaced when cut", "a\xFF" "bc", 3, "a\xEF\xBF\xBD" "b"},
      {"each invalid byte is one character", "\xFF\xFE" "abc", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence at the cut", "ab\xE2\x82", 3, "ab\xEF\xBF\xBD"},
      {"zero", "abc", 0, ""},
  };
  // Repair depends on whether a cut happens. "a\xFF" "b" has three characters and comes back
  // untouched at limit 3, bad byte included; with a c added there are four, so the text is cut and
  // the bad byte becomes U+FFFD. An unfinished sequence counts byte by byte: in "ab\xE2\x82" the
  // third character is \xE2, which is replaced, and \x82 falls beyond the limit.
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.in, c.n), c.want) << c.name;
  }
}

// ---- Access lines ----------------------------------------------------------------

struct AccessWant {
  // The defaults describe the record that combined("GET /a HTTP/1.1") yields with the caller's
  // vhost "fallback". An empty {} in a table is therefore a full expectation, not a missing one,
  // and changing a default here changes what many rows demand.
  std::string vhost = "fallback";
  std::string ip = "203.0.113.5";
  std::string time = "2023-10-10 13:55:36";
  std::string method = "GET";
  std::string path = "/a";
  std::string pathNorm = "/a";
  std::string query;
  std::string protocol = "HTTP/1.1";
  int status = 200;
  int64_t bytes = 2326;
  std::string referer;
  std::string ua;
};

// For a row with ok false, want is not looked at, since the record is compared with the empty one
// instead. A rejected nginx row still spells out {} for want, because the nginx flag comes after
// it in the positional list.
struct AccessCase {
  const char* name;
  std::string line;
  bool ok;
  AccessWant want = {};
  bool nginx = false;  // through ParseNginxLine instead of ParseLine
};

// With the default tail this gives a line in the common format; referrer and agent appear only
// when the tail brings them. The tail must start with its own space. The request goes in as it
// stands, so a row that wants a quote inside it has to write the backslash that a web server would
// put there.
std::string combined(const std::string& request, const std::string& tail = " 200 2326") {
  return "203.0.113.5 - - [10/Oct/2023:13:55:36 +0000] \"" + request + "\"" + tail;
}

std::vector<AccessCase> accessCases() {
  // 600 characters with the slash, 100 more than a path may keep. The row expects the first 500 in
  // both Path and PathNorm.
  const std::string longPath = "/" + std::string(599, 'a');
  // Rows pair a shape that is accepted with a near neighbour that is not. A request that does not
  // split into two or three parts goes whole into the path, with method and protocol empty. Path
  // keeps escaped binary text while PathNorm is emptied. The cut agent shows that limits count
  // characters after repair: one bad byte and 450 letters become U+FFFD and 399 letters, 400 in
  // all. The byte count of twenty nines exceeds 64 bits and ends at the maximum instead of
  // wrapping.
  return {
      {"combined, zone offset ignored", kLine, true,
       {.query = "b=1", .referer = "http://example.com/", .ua = kUA}},
      {"common format has no referer or agent", combined("GET /a HTTP/1.1"), true, {}},
      {"referer dash stays", combined("GET /a HTTP/1.1", " 200 2326 \"-\" \"-\""), true,
       {.referer = "-", .ua = "-"}},
      {"byte count dash is zero", combined("GET /a HTTP/1.1", " 304 -"), true, {.status = 304, .bytes = 0}},
      {"byte count beyond 64 bits saturates", combined("GET /a HTTP/1.1", " 200 99999999999999999999"), true,
       {.bytes = std::numeric_limits<int64_t>::max()}},
      {"text after the agent is ignored",
       combined("GET /a HTTP/1.1", " 200 2326 \"r\" \"u\" \"-\" rt=0.1"), true, {.referer = "r", .ua = "u"}},
      {"half a referer pair is no pair", combined("GET /a HTTP/1.1", " 200 2326 \"r\""), true, {}},
      {"line end stripped", kLine + "\r\n", true, {.query = "b=1", .referer = "http://example.com/", .ua = kUA}},
      {"vhost and port prefix", "site1:443 " + combined("GET /a HTTP/1.1"), true, {.vhost = "site1"}},
      {"vhost prefix cut to 100", std::string(150, 'h') + ":80 " + combined("GET /a HTTP/1.1"), true,
       {.vhost = std::string(100, 'h')}},
      {"IPv6 client is no vhost prefix",
       "2001:db8::1 - - [10/Oct/2023:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 2326", true,
       {.ip = "2001:db8::1"}},
      {"DSM prefix stripped", "2024-05-01T10:00:00+08:00 nas1  " + combined("GET /a HTTP/1.1"), true, {}},
      {"DSM prefix with Z", "2024-05-01T10:00:00Z nas1 " + combined("GET /a HTTP/1.1"), true, {}},
      {"DSM prefix with a fraction is not a prefix",
       "2024-05-01T10:00:00.5+08:00 nas1  " + combined("GET /a HTTP/1.1"), false},
      {"query after the first question mark", combined("GET /a?b?c HTTP/1.1"), true, {.query = "b?c"}},
      {"two-part request has no protocol", combined("GET /a"), true, {.protocol = ""}},
      {"target with a space is one path", combined("GET /a b HTTP/1.1"), true,
       {.method = "", .path = "GET /a b HTTP/1.1", .pathNorm = "get /a b http/1.1", .protocol = ""}},
      {"empty request", combined(""), true, {.method = "", .path = "", .pathNorm = "", .protocol = ""}},
      {"binary handshake request", combined("\\x16\\x03\\x01\\x00\\xa5\\x01"), true,
       {.method = "", .path = "\\x16\\x03\\x01\\x00\\xa5\\x01", .pathNorm = "", .protocol = ""}},
      {"path that is an escaped line feed", combined("GET \\n HTTP/1.1"), true,
       {.path = "\\n", .pathNorm = ""}},
      {"long path cut to 500", combined("GET " + longPath + " HTTP/1.1"), true,
       {.path = longPath.substr(0, 500), .pathNorm = longPath.substr(0, 500)}},
      {"method and protocol cut", combined("PROPFINDXXXXX /a HTTP/1.1-with-a-long-tail"), true,
       {.method = "PROPFINDXX", .protocol = "HTTP/1.1-with-a-long"}},
      {"client cut to 45", std::string(60, 'c') + " - - [10/Oct/2023:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 2326",
       true, {.ip = std::string(45, 'c')}},
      {"agent cut to 400 with invalid bytes repaired",
       combined("GET /a HTTP/1.1", " 200 2326 \"-\" \"\xFF" + std::string(450, 'u') + "\""), true,
       {.referer = "-", .ua = "\xEF\xBF\xBD" + std::string(399, 'u')}},
      {"several spaces between fields",
       "203.0.113.5  -  -   [10/Oct/2023:13:55:36 +0000]  \"GET /a HTTP/1.1\"  200  2326", true, {}},
      {"impossible date", "203.0.113.5 - - [31/Feb/2023:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 1", false},
      {"unknown month", "203.0.113.5 - - [10/Okt/2023:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 1", false},
      {"four-digit status", combined("GET /a HTTP/1.1", " 2000 1"), false},
      {"tab between fields", "203.0.113.5\t- - [10/Oct/2023:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 1", false},
      {"missing ident and user", "203.0.113.5 [10/Oct/2023:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 1", false},
      {"unterminated request", "203.0.113.5 - - [10/Oct/2023:13:55:36 +0000] \"GET /a HTTP/1.1 200 1", false},
      {"empty line", "", false},
      {"line end only", "\r\n", false},
      {"not a log line", "hello world", false},
      {"bare host prefix is not Apache", "shop " + combined("GET /a HTTP/1.1"), false},
      {"bare host prefix for nginx", "shop " + combined("GET /a HTTP/1.1"), true, {.vhost = "shop"}, true},
      {"nginx still reads Apache lines", "site1:443 " + combined("GET /a HTTP/1.1"), true, {.vhost = "site1"},
       true},
      {"nginx: DSM prefix before a bare host", "2024-05-01T10:00:00Z nas1 shop " + combined("GET /a HTTP/1.1"),
       false, {}, true},
      {"nginx: host names start with a letter", "1shop " + combined("GET /a HTTP/1.1"), false, {}, true},
  };
}

// Lines a client shapes through what it sends: each gives the true client
// (203.0.113.5 or, for IPv6, 2001:db8::1234) or no record, never another address.
std::vector<AccessCase> hostileAccessCases() {
  // The spaces on both sides belong to the text, since withUser joins it directly to the user name
  // and the opening quote.
  const std::string time = " [10/Oct/2023:13:55:36 +0000] ";
  // Writes the identity as a dash and puts the user name in raw, as the part of the line a client
  // can shape. The row that shows a spaced user being refused under another identity is therefore
  // written out by hand.
  auto withUser = [&](const std::string& ip, const std::string& user, const std::string& tail = "") {
    return ip + " - " + user + time + "\"GET /a HTTP/1.1\" 200 2326" + tail;
  };
  // Ends in a colon and digits, so read alone it could also be host "2001:db8:" with port 1234.
  // What follows decides: when a complete access line with its own client comes next, it is a
  // vhost prefix and the vhost is "2001:db8:"; otherwise it is the client itself.
  const std::string v6 = "2001:db8::1234";
  // A raw string, so the backslashes are part of the agent. It imitates the end of one line and
  // the start of another, with its own time, request and status 404. The row expects it back
  // unchanged as the user agent, with status 200 and the real time kept.
  const std::string fakeAgent = R"(a\" [01/Jan/2020:00:00:00 +0000] \"GET /x HTTP/1.1\" 404 1 \"r\" \"u)";
  // The vhost, address, time, status and path defaults of AccessWant do much of the checking here:
  // a forged time of 2020 or a forged 404 shows up as a mismatch even in rows whose want is {}. In
  // the row with two backslashes before the closing quote, the pair escapes itself, so the quote
  // does end the request, and PathNorm turns both into slashes: "/a//".
  std::vector<AccessCase> cases = {
      {"user name with a space", withUser("203.0.113.5", "a b"), true, {}},
      {"user name with a space, nginx", withUser("203.0.113.5", "a b"), true, {}, true},
      {"user name with brackets", withUser("203.0.113.5", "x [y] z ["), true, {}},
      {"user name of a dash and spaces", withUser("203.0.113.5", "- -"), true, {}},
      {"user name bringing its own time and request",
       withUser("203.0.113.5", "x [01/Jan/2020:00:00:00 +0000] \\\"GET /x HTTP/1.1\\\" 404 1"), true, {}},
      {"user name with an escaped quote", withUser("203.0.113.5", "\\\"a"), true, {}},
      {"user name bringing a time before the real one, nginx",
       withUser("203.0.113.5", "x [01/Jan/2020:00:00:00 +0000]"), true, {}, true},
      {"a user with spaces needs the identity dash",
       "203.0.113.5 ident a b" + time + "\"GET /a HTTP/1.1\" 200 2326", false},
      {"bare host line with a spaced user, nginx", "shop " + withUser("203.0.113.5", "a b"), true,
       {.vhost = "shop"}, true},
      {"vhost prefix with a spaced user", "site1:443 " + withUser("203.0.113.5", "a b"), true, {.vhost = "site1"}},
      // Escaped quotes do not end the request, referrer or agent.
      {"escaped quotes in the request", combined(R"(GET /x\" 200 1 \"y HTTP/1.1)", " 403 9"), true,
       {.method = "", .path = R"(GET /x\" 200 1 \"y HTTP/1.1)", .pathNorm = R"(get /x/" 200 1 /"y http/1.1)",
        .protocol = "", .status = 403, .bytes = 9}},
      {"escaped quotes in referrer and agent",
       combined("GET /a HTTP/1.1", " 200 2326 \"r\\\" \\\"x\" \"u\\\" 1 \\\"\""), true,
       {.referer = "r\\\" \\\"x", .ua = "u\\\" 1 \\\""}},
      {"escaped backslash before the closing quote", combined("GET /a\\\\", " 200 2326"), true,
       {.path = "/a\\\\", .pathNorm = "/a//", .protocol = ""}},
      // An IPv6 client ending in digits is no "vhost:port" prefix.
      {"IPv6 client ending in digits", withUser(v6, "-"), true, {.ip = v6}},
      {"IPv6 client ending in digits, spaced user", withUser(v6, "a b"), true, {.ip = v6}},
      {"IPv6 client ending in digits, agent with a forged tail", withUser(v6, "-", " \"r\" \"" + fakeAgent + "\""),
       true, {.ip = v6, .referer = "r", .ua = fakeAgent}},
      {"IPv6 client ending in digits, nginx", withUser(v6, "a b"), true, {.ip = v6}, true},
      {"IPv6-looking vhost prefix with a client", v6 + " " + withUser("203.0.113.5", "-"), true, {.vhost = "2001:db8:"}},
  };
  return cases;
}

// Takes a parse that has already run, so the same checks serve the scanners, the reused record and
// the patterns; impl names which one in the failure message. It has to return void because
// ASSERT_EQ leaves the function with a plain return. That return ends only this row's check, and
// the caller goes on with the next row.
void expectAccess(const AccessCase& c, bool ok, const Record& r, const char* impl) {
  SCOPED_TRACE(std::string(c.name) + " [" + impl + "]");
  ASSERT_EQ(ok, c.ok);
  if (!ok) {
    // Compares the whole record, so a field that was filled before the line turned out to be bad
    // is caught, whichever field it is.
    EXPECT_EQ(r, Record{}) << "a rejected line leaves the empty record";
    return;
  }
  const AccessWant& w = c.want;
  EXPECT_EQ(r.Vhost, w.vhost);
  EXPECT_EQ(r.ClientIP, w.ip);
  EXPECT_EQ(localText(r.ReqTime), w.time);
  EXPECT_EQ(r.Method, w.method);
  EXPECT_EQ(r.Path, w.path);
  EXPECT_EQ(r.PathNorm, w.pathNorm);
  EXPECT_EQ(r.QueryString, w.query);
  EXPECT_EQ(r.Protocol, w.protocol);
  EXPECT_EQ(r.Status, w.status);
  EXPECT_EQ(r.BytesSent, w.bytes);
  EXPECT_EQ(r.Referer, w.referer);
  EXPECT_EQ(r.UserAgent, w.ua);
}

// Runs each row three times: into a fresh record, into one record shared by the whole table, and
// through the reference patterns. A failure in the last pass alone points to the patterns or to
// the row, a failure in the first two to the scanners.
TEST(AccessLine, TableThroughScannersAndPatterns) {
  // Has to live until the loop ends, since the lines are parsed and their times formatted back in
  // the same zone.
  ScopedTZ tz(kTaipei);
  Record reused;  // one record for every line: a rejected line must not leave anything behind
  for (const auto& c : accessCases()) {
    Record fresh;
    bool ok = c.nginx ? ParseNginxLine(c.line, "fallback", fresh) : ParseLine(c.line, "fallback", fresh);
    expectAccess(c, ok, fresh, "scanners");
    // The order of the table matters for this pass. The first row leaves a query, a referrer and
    // an agent in the record, and the second, in the common format, expects all three to be empty,
    // so a parser that sets only the fields it finds on the line fails here.
    ok = c.nginx ? ParseNginxLine(c.line, "fallback", reused) : ParseLine(c.line, "fallback", reused);
    expectAccess(c, ok, reused, "scanners, reused record");
    Record ref;
    // The same parsing steps with the matchers swapped for the patterns. Cutting, normalising and
    // splitting of the request are not what differs between the two, so a disagreement lies in how
    // the line was taken apart.
    ok = c.nginx ? parseNginxLineWith(kReferenceMatchers, c.line, "fallback", ref)
                 : parseLineWith(kReferenceMatchers, c.line, "fallback", ref);
    expectAccess(c, ok, ref, "patterns");
  }
}

// Both matchers must settle a doubtful line in the same way. If one took the true client and the
// other refused the line, one of the two passes would fail against the single ok value in the row.
TEST(AccessLine, HostileShapesKeepTheClientOrGiveNoRecord) {
  ScopedTZ tz(kTaipei);
  for (const auto& c : hostileAccessCases()) {
    Record fast, ref;
    bool ok = c.nginx ? ParseNginxLine(c.line, "fallback", fast) : ParseLine(c.line, "fallback", fast);
    expectAccess(c, ok, fast, "scanners");
    ok = c.nginx ? parseNginxLineWith(kReferenceMatchers, c.line, "fallback", ref)
                 : parseLineWith(kReferenceMatchers, c.line, "fallback", ref);
    expectAccess(c, ok, ref, "patterns");
  }
}

TEST(AccessLine, WallClockOfTheLineIsLocalTime) {
  // The same line read on hosts in two zones names the same wall-clock time,
  // hence two different instants.
  Record a, b;
  {
    // The two zones sit in separate blocks so that one setting has ended before the next begins; a
    // is filled here and compared after both blocks.
    ScopedTZ tz(kTaipei);
    ASSERT_TRUE(ParseLine(kLine, "x", a));
    // local() has to be called inside this block, because it reads its fields in the current zone.
    EXPECT_EQ(a.ReqTime, local(2023, 10, 10, 13, 55, 36));
  }
  {
    ScopedTZ tz("UTC0");
    ASSERT_TRUE(ParseLine(kLine, "x", b));
    EXPECT_EQ(localText(b.ReqTime), "2023-10-10 13:55:36");
  }
  // An instant does not depend on the zone, so this needs no ScopedTZ. 13:55:36 at UTC+8 is
  // 05:55:36 UTC, and 13:55:36 in the UTC zone comes eight hours later.
  EXPECT_EQ(b.ReqTime - a.ReqTime, 8h);
}

// Uses a zone with summer time so that the January and July rows must both return 08:00, each with
// the offset valid on its own date. The offsets written on the lines play no part: +0000, -0700
// and none at all give the same wall-clock time.
TEST(AccessLine, ApacheTime) {
  ScopedTZ tz(kBerlin);
  // nanos is the part localText cannot show. A fraction longer than nine digits is accepted and
  // gives 123456789, unlike the RFC 3339 header of an authentication line, where a tenth digit
  // makes the line invalid. A point with no digit after it is refused.
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
    int64_t nanos = 0;
  } cases[] = {
      {"10/Oct/2000:13:55:36 -0700", "2000-10-10 13:55:36"},
      {"10/Oct/2000:13:55:36", "2000-10-10 13:55:36"},
      {"10/oct/2000:13:55:36 +0000", "2000-10-10 13:55:36"},
      {"10/Oct/2000:13:55:36.25 +0000", "2000-10-10 13:55:36", 250000000},
      {"10/Oct/2000:13:55:36.123456789123 +0000", "2000-10-10 13:55:36", 123456789},
      {"29/Feb/2024:00:00:00 +0000", "2024-02-29 00:00:00"},
      {"15/Jan/2024:08:00:00 +0100", "2024-01-15 08:00:00"},
      {"15/Jul/2024:08:00:00 +0200", "2024-07-15 08:00:00"},
      {"29/Feb/2023:00:00:00 +0000", nullptr},
      {"10/Oct/2300:13:55:36 +0000", nullptr},  // beyond what a time point holds
      {"10/Oct/9999:13:55:36 +0000", nullptr},
      {"31/Apr/2024:00:00:00 +0000", nullptr},
      {"10/Oct/2000:24:00:00 +0000", nullptr},
      {"10/Oct/2000:13:60:00 +0000", nullptr},
      {"10/Oct/2000:13:55:60 +0000", nullptr},
      {"10/Okt/2000:13:55:36 +0000", nullptr},
      {"1/Oct/2000:13:55:36 +0000", nullptr},
      {"10/Oct/2000:13:55:36x +0000", nullptr},
      {"10/Oct/2000:13:55:36. +0000", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseApacheTime(c.in);
    // A null want marks a refusal. The continue is needed because the checks below dereference the
    // time.
    if (!c.want) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(localText(*t), c.want) << c.in;
    EXPECT_EQ(subSecond(*t), c.nanos) << c.in;
  }
}

// Decoding happens in at most two rounds, and then the text is changed and cut. "%25252e" becomes
// "%252e" and then "%2e", where it stops. A bad escape cancels only its own round: "/%25zz"
// becomes "/%zz", and the second round, which cannot decode that, leaves it. Dot segments that
// decoding brings out are kept, not resolved.
TEST(AccessLine, NormalizePath) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"escaped slash", "/A%2fB", "/a/b"},
      {"double encoding decoded twice", "%252E%252E/", "../"},
      {"triple encoding stops after two", "%25252e", "%2e"},
      {"bad escape: no decoding, still lower-cased", "/X%zz", "/x%zz"},
      {"bad escape in the second round keeps the first", "/%25zz", "/%zz"},
      {"truncated escape at the end", "/a%2", "/a%2"},
      {"plus stays", "/a+b", "/a+b"},
      {"backslash becomes slash", "/a\\b", "/a/b"},
      {"encoded backslash too", "/a%5Cb", "/a/b"},
      {"dot segments and slashes stay", "/a/../b//c/", "/a/../b//c/"},
      {"unicode lower-cased", "/\xC3\x84" "B", "/\xC3\xA4" "b"},
      {"decoded invalid byte becomes U+FFFD", "/%FFa", "/\xEF\xBF\xBD" "a"},
      {"binary escapes give nothing", "/\\x16\\x03", ""},
      {"escaped CR LF gives nothing", "\\r\\n", ""},
      {"escaped tab gives nothing", "\\t", ""},
      {"a backslash and x without hex is a path", "/\\xzz", "//xzz"},
      {"cut to 500 after decoding", "/" + std::string(600, 'A'), "/" + std::string(499, 'a')},
  };
  // The limit applies to the finished text: a slash and 600 letters give a slash and 499 letters.
  // Escapes written by the web server, such as \x16, are told apart from paths with a plain
  // backslash: the first kind gives an empty result, while "/\xzz", which has no hex digits after
  // the x, becomes "//xzz".
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizePath(c.in), c.want) << c.name;
  }
}

// The split is strict about single spaces. "GET  /a HTTP/1.1" with two spaces does not split, and
// the whole text becomes the path with an empty method, so nothing of the request is lost. An
// empty query after "?" looks the same as no query, and "GET ?x" keeps its method although the
// path is empty.
TEST(AccessLine, SplitRequest) {
  struct Case {
    const char* in;
    const char* method;
    const char* path;
    const char* query;
    const char* protocol;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1", "GET", "/a", "b=1", "HTTP/1.1"},
      {"GET /a?", "GET", "/a", "", ""},
      {"GET  /a HTTP/1.1", "", "GET  /a HTTP/1.1", "", ""},
      {"GET", "", "GET", "", ""},
      {"-", "", "-", "", ""},
      {"", "", "", "", ""},
      {"GET ?x", "GET", "", "x", ""},
  };
  for (const auto& c : cases) {
    RequestParts p = splitRequest(c.in);
    EXPECT_EQ(p.method, c.method) << c.in;
    EXPECT_EQ(p.path, c.path) << c.in;
    EXPECT_EQ(p.query, c.query) << c.in;
    EXPECT_EQ(p.protocol, c.protocol) << c.in;
  }
}

// The host is what stands before "access.log" once dots, dashes and underscores at its end are
// removed, so "shop.-_access.log" gives "shop" while the underscore inside "other_vhosts" stays.
// When nothing is left, as with "--_access.log", the fallback is used. Whatever follows
// "access.log", such as ".2.gz", has no effect.
TEST(AccessLine, VhostFromFilename) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"shop-access.log", "shop"},
      {"shopaccess.log", "shop"},
      {"shop_access.log.1", "shop"},
      {"other_vhosts_access.log", "other_vhosts"},
      {"shop.example.com-access.log.2.gz", "shop.example.com"},
      {"shop.-_access.log", "shop"},
      {"access.log", "default"},
      {"-access.log", "default"},
      {"--_access.log", "default"},
      {"ssl_request_log", "default"},
      {"error.log", "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VhostFromFilename(c.name, "default"), c.want) << c.name;
  }
  // The same limit of 100 characters as for a vhost read from the line itself, so hosts from
  // either source have the same maximum length.
  EXPECT_EQ(VhostFromFilename(std::string(150, 'v') + "-access.log", "d"), std::string(100, 'v'));
}

// ---- W3C ---------------------------------------------------------------------------

TEST(W3C, ColumnsFromTheDirective) {
  // A directive in a different column order from the one in the next test, without a referrer
  // column. Values must therefore be found through the directive and not at fixed positions.
  ScopedTZ tz(kTaipei);
  W3CLogParser p = NewW3CLogParser(
      "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port c-ip cs(User-Agent) sc-status sc-bytes");
  // Counting from zero, date is 0, s-port is 6, c-ip is 7 and the agent is 8. The directive writes
  // "User-Agent" with capitals, and the key to look up is the lower-cased one.
  EXPECT_EQ(p.fieldIndices().at("cs(user-agent)"), 8u);
  Record r;
  ASSERT_TRUE(p.Parse("2023-10-11 06:00:01 10.0.0.1 GET /Admin/%2e%2e/X - 443 203.0.113.9 Mozilla/5.0+(X11) 404 "
                      "512\r\n",
                      "fallback", r));
  EXPECT_EQ(r.Vhost, "443");
  EXPECT_EQ(r.ClientIP, "203.0.113.9");
  EXPECT_EQ(localText(r.ReqTime), "2023-10-11 14:00:01");  // UTC in the log, UTC+8 here
  EXPECT_EQ(r.Method, "GET");
  // The path stays as logged, and only PathNorm is decoded and lower-cased. The "-" in the query
  // column means no value and becomes an empty string.
  EXPECT_EQ(r.Path, "/Admin/%2e%2e/X");
  EXPECT_EQ(r.PathNorm, "/admin/../x");
  EXPECT_EQ(r.QueryString, "");
  // The directive names no protocol column, yet the field is filled with HTTP/1.1.
  EXPECT_EQ(r.Protocol, "HTTP/1.1");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.BytesSent, 512);
  EXPECT_EQ(r.Referer, "");
  // This log format writes a space inside a value as "+", because a real space would start the
  // next column. The parser turns it back for the agent, and the next test checks the same for the
  // referrer.
  EXPECT_EQ(r.UserAgent, "Mozilla/5.0 (X11)");
}

TEST(W3C, Lines) {
  // The log's times are UTC, so a zone with an offset is needed to see the conversion. 23:59:59 on
  // 31 January becomes 07:59:59 on 1 February, which also moves the day and the month.
  ScopedTZ tz(kTaipei);
  // Mixed-case names; c-ip named twice (the last one counts).
  W3CLogParser p("#Fields: Date Time c-ip S-IP s-port cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
                 "cs(Referer) C-IP");
  // In each row with enough columns the first c-ip column holds "x", so a parser that took the
  // first of the two would report "x" as the client. The row with an empty time column has an
  // extra value at the end: there are at least twelve values whether or not the double space is
  // collapsed, so the refusal does not come from a short line. Bad status and byte values do not
  // reject a line but become 0.
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string vhost = "", ip = "", time = "", query = "", referer = "";
    int status = 0;
    int64_t bytes = 0;
    int64_t nanos = 0;
  } cases[] = {
      {"full line", "2024-01-31 23:59:59 x 10.0.0.1 8080 GET /a q=1 200 10 http://r/a+b 198.51.100.1", true,
       "8080", "198.51.100.1", "2024-02-01 07:59:59", "q=1", "http://r/a b", 200, 10},
      {"dashes: port falls back to server address", "2024-01-31 00:00:00.5 x 10.0.0.1 - GET /a - - - - 1.2.3.4",
       true, "10.0.0.1", "1.2.3.4", "2024-01-31 08:00:00", "", "", 0, 0, 500000000},
      {"no server column values: caller's vhost", "2024-01-31 00:00:00 x - - GET /a - abc 12x - 1.2.3.4", true,
       "fallback", "1.2.3.4", "2024-01-31 08:00:00", "", "", 0, 0},
      {"signed numbers are no counts", "2024-01-31 00:00:00 x - - GET /a - -200 -2 - 1.2.3.4", true, "fallback",
       "1.2.3.4", "2024-01-31 08:00:00", "", "", 0, 0},
      {"fewer values than fields", "2024-01-31 00:00:00 x 10.0.0.1", false},
      {"dash is no date", "- 00:00:00 x 10.0.0.1 80 GET /a - 200 1 - 1.2.3.4", false},
      {"empty time column", "2024-01-31  x 10.0.0.1 80 GET /a - 200 1 - 1.2.3.4 x", false},
      {"impossible date", "2023-02-29 00:00:00 x 10.0.0.1 80 GET /a - 200 1 - 1.2.3.4", false},
      {"comment", "#Date: 2024-01-31 00:00:00", false},
      {"blank", "   ", false},
  };
  // One parser serves all the rows, as it would serve a batch of lines after one directive; Parse
  // is const, so a rejected line cannot disturb the next one.
  for (const auto& c : cases) {
    Record r;
    bool ok = p.Parse(c.line, "fallback", r);
    // Here the assertion stands directly in the test body, so a wrong ok ends the whole test and
    // the later rows are not run, unlike in expectAccess.
    ASSERT_EQ(ok, c.ok) << c.name;
    if (!ok) {
      EXPECT_EQ(r, Record{}) << c.name;
      continue;
    }
    EXPECT_EQ(r.Vhost, c.vhost) << c.name;
    EXPECT_EQ(r.ClientIP, c.ip) << c.name;
    EXPECT_EQ(localText(r.ReqTime), c.time) << c.name;
    EXPECT_EQ(subSecond(r.ReqTime), c.nanos) << c.name;
    EXPECT_EQ(r.QueryString, c.query) << c.name;
    EXPECT_EQ(r.Referer, c.referer) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.BytesSent, c.bytes) << c.name;
  }
}

// The line has a valid date and time and a value for each of the three names, so what it lacks is
// the client address. Without that column no line of the batch can give a record.
TEST(W3C, MissingClientColumnRejectsEveryLine) {
  W3CLogParser p("date time cs-uri-stem");
  Record r;
  EXPECT_FALSE(p.Parse("2024-01-31 00:00:00 /a", "v", r));
}

// ---- Local time ----------------------------------------------------------------------

TEST(LocalTime, AgreesWithTheBaseConversionAcrossSummerTime) {
  // Every minute around both summer-time changes, and random dates, in a
  // zone with summer time: the per-minute cache must give what a fresh
  // conversion gives.
  ScopedTZ tz(kBerlin);
  // Compares the conversion that caches by minute with the plain one. Both must first agree on
  // whether the time exists at all, and the values are compared only then. The ASSERT inside
  // returns from this lambda alone, so the loops below go on after a failure.
  auto check = [](int y, int mo, int d, int h, int mi, int s) {
    auto mine = localTime(y, mo, d, h, mi, s);
    auto base = LocalFromFields(y, mo, d, h, mi, s);
    ASSERT_EQ(mine.has_value(), base.has_value()) << y << "-" << mo << "-" << d << " " << h << ":" << mi;
    if (mine) {
      // Inside the autumn hour that happens twice, both answers are allowed.
      auto diff = *mine - *base;
      // On 27 October 2024 the clock goes back from 03:00 to 02:00, so 02:30 names two instants an
      // hour apart, and either is a fair reading. Outside hour 2 in October the difference must be
      // exactly zero.
      EXPECT_TRUE(diff == 0s || (mo == 10 && h == 2 && (diff == 1h || diff == -1h)))
          << y << "-" << mo << "-" << d << " " << h << ":" << mi << ":" << s;
    }
  };
  // Hours 0 to 4 surround both changes: in March the local times from 02:00 to 02:59 are skipped,
  // in October they occur twice. The minutes run 0, 7, up to 56. March and October alternate
  // inside the loop, so the cached minute is left and replaced at each call.
  for (int h = 0; h < 5; ++h) {
    for (int mi = 0; mi < 60; mi += 7) {
      check(2024, 3, 31, h, mi, 30);
      check(2024, 10, 27, h, mi, 30);
    }
  }
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Years run from 1971 to 2030 and days up to 31 in every month, so dates such as 31 April come
    // up as well. They are wanted: both conversions must refuse them, which the has_value
    // comparison checks.
    check(1971 + static_cast<int>(rng() % 60), 1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 31),
          static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
  }
}

// Guards the per-minute cache. The same fields are asked for in two zones one after the other, so
// a cache that did not notice the change would return the first answer again.
TEST(LocalTime, FollowsAChangeOfZone) {
  TimePoint a, b;
  {
    ScopedTZ tz(kTaipei);
    a = *localTime(2024, 5, 1, 12, 0, 0);
  }
  {
    ScopedTZ tz("UTC0");
    b = *localTime(2024, 5, 1, 12, 0, 0);  // same minute: must not come from the cache
  }
  // Noon at UTC+8 is 04:00 UTC, so noon in the UTC zone comes eight hours later. A stale cached
  // value would make the difference zero.
  EXPECT_EQ(b - a, 8h);
}

// ---- Error lines -------------------------------------------------------------------

struct DeniedWant {
  // Unlike AccessWant, this has no usable defaults for address, time, module and detail, so an
  // accepted row has to give them. An empty code is a real expectation: the message has no code.
  std::string vhost = "fallback";
  std::string ip;
  std::string time;
  std::string module;
  std::string level = "error";
  std::string code;
  std::string detail;
};

// Shared by the Apache and nginx error tests. There is a single way to parse each kind of line, so
// no flag picks a matcher.
struct DeniedCase {
  const char* name;
  std::string line;
  bool ok;
  DeniedWant want = {};
};

// Takes the finished result, so that both error parsers share it. As in expectAccess, a failed
// ASSERT ends only this row's check.
void expectDenied(const DeniedCase& c, bool ok, const DeniedRecord& r) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(ok, c.ok);
  if (!ok) {
    EXPECT_EQ(r, DeniedRecord{});
    return;
  }
  EXPECT_EQ(r.Vhost, c.want.vhost);
  EXPECT_EQ(r.ClientIP, c.want.ip);
  EXPECT_EQ(localText(r.ReqTime), c.want.time);
  EXPECT_EQ(r.Module, c.want.module);
  EXPECT_EQ(r.Level, c.want.level);
  EXPECT_EQ(r.ErrCode, c.want.code);
  EXPECT_EQ(r.Detail, c.want.detail);
}

TEST(ApacheError, Lines) {
  ScopedTZ tz(kTaipei);
  // The code is taken out into ErrCode but also stays at the start of Detail, so the rows expect
  // the whole message there and not the text after the code.
  const std::string msg = "AH01630: client denied by server configuration: /srv/x";
  const std::string head = "[Wed Oct 11 14:32:52.123456 2023] [authz_core:error] [pid 1234:tid 5678] ";
  // Reused by the client, remote and DSM prefix rows: three ways of writing the same event must
  // give identical records. The fraction in head is dropped from the time.
  const DeniedWant want{.ip = "203.0.113.5", .time = "2023-10-11 14:32:52", .module = "authz_core",
                        .code = "AH01630", .detail = msg};
  // The module is required, so "[:error]" and the older "[error]" are refused. The weekday must be
  // a real name but is not checked against the date: 11 October 2023 was a Wednesday, and "Mon"
  // passes. In the last row the code and its separator take five characters, so 295 letters fill
  // the limit of 300.
  DeniedCase cases[] = {
      {"client field", head + "[client 203.0.113.5:443] " + msg, true, want},
      {"remote field", head + "[remote 203.0.113.5:443] " + msg + "\n", true, want},
      {"no client field", head + msg, false},
      {"empty module", "[Wed Oct 11 14:32:52 2023] [:error] [pid 1] [client 203.0.113.5:1] " + msg, false},
      {"Apache 2.2 level-only field", "[Wed Oct 11 14:32:52 2023] [error] [client 203.0.113.5] " + msg, false},
      {"behind the DSM prefix", "2023-10-11T14:32:52+08:00 nas1 " + head + "[client 203.0.113.5:443] " + msg,
       true, want},
      {"day with a leading space",
       "[Sun Oct  1 09:00:00 2023] [auth_basic:error] [pid 9] [client 198.51.100.7:5] AH01618: user x not found: /",
       true,
       {.ip = "198.51.100.7", .time = "2023-10-01 09:00:00", .module = "auth_basic", .code = "AH01618",
        .detail = "AH01618: user x not found: /"}},
      {"weekday need not match the date",
       "[Mon Oct 11 14:32:52 2023] [core:warn] [pid 9] [client 203.0.113.5:1] plain message", true,
       {.ip = "203.0.113.5", .time = "2023-10-11 14:32:52", .module = "core", .level = "warn",
        .detail = "plain message"}},
      {"IPv6 client loses only its port",
       "[Wed Oct 11 14:32:52 2023] [core:error] [pid 9] [client 2001:db8::1:51380] AH00128: File does not exist",
       true,
       {.ip = "2001:db8::1", .time = "2023-10-11 14:32:52", .module = "core", .code = "AH00128",
        .detail = "AH00128: File does not exist"}},
      {"IPv6 client in brackets",
       "[Wed Oct 11 14:32:52 2023] [authz_owner:error] [pid 9] [client [2001:db8::7]:51548] AH01637: denied", true,
       {.ip = "2001:db8::7", .time = "2023-10-11 14:32:52", .module = "authz_owner", .code = "AH01637",
        .detail = "AH01637: denied"}},
      {"IPv6 client without a port keeps its last group",
       "[Wed Oct 11 14:32:52 2023] [core:error] [pid 9] [client 2001:db8::5] x", true,
       {.ip = "2001:db8::5", .time = "2023-10-11 14:32:52", .module = "core", .detail = "x"}},
      {"IPv6 client of eight groups without a port",
       "[Wed Oct 11 14:32:52 2023] [core:error] [pid 9] [client 2001:db8:0:0:1:2:3:4] x", true,
       {.ip = "2001:db8:0:0:1:2:3:4", .time = "2023-10-11 14:32:52", .module = "core", .detail = "x"}},
      {"invalid weekday", "[Xyz Oct 11 14:32:52 2023] [core:error] [pid 9] [client 1.2.3.4:1] x", false},
      {"impossible date", "[Wed Feb 30 14:32:52 2023] [core:error] [pid 9] [client 1.2.3.4:1] x", false},
      {"detail cut to 300", head + "[client 203.0.113.5:443] AH1: " + std::string(400, 'm'), true,
       {.ip = "203.0.113.5", .time = "2023-10-11 14:32:52", .module = "authz_core", .code = "AH1",
        .detail = "AH1: " + std::string(295, 'm')}},
  };
  for (const auto& c : cases) {
    DeniedRecord r;
    expectDenied(c, ParseErrorLine(c.line, "fallback", r), r);
  }
}

// IPv6 makes the last colon ambiguous. The rows agree with one rule: digits after the last colon
// are a port if what stands before them is a complete address. "::1:8080" leaves "::1" and loses
// its port; "2001:db8::1234" would leave "2001:db8:", which is no address, so it is kept whole.
// Eight groups stay, and a ninth is the port.
TEST(ApacheError, StripClientPort) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.7:443", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"},     {"192.0.2.7:", "192.0.2.7:"},
      {"::1", "::1"},                 {"::1:8080", "::1"},            {":::8080", "::"},
      {"host:abc", "host:abc"},       {"::ffff:1.2.3.4:80", "::ffff:1.2.3.4"},
      // A full IPv6 address without a port keeps every group.
      {"2001:db8:0:0:1:2:3:4", "2001:db8:0:0:1:2:3:4"},
      {"2001:db8:0:0:1:2:3:4:443", "2001:db8:0:0:1:2:3:4"},
      {"2001:db8::1234", "2001:db8::1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripClientPort(c.in), c.want) << c.in;
}

TEST(ApacheError, Time) {
  ScopedTZ tz(kTaipei);
  EXPECT_EQ(localText(*ParseErrorTime("Wed Oct 11 14:32:52.123456 2023")), "2023-10-11 14:32:52");
  // Shows that the fraction is dropped and not rounded: .999 neither leaves a remainder nor moves
  // the time to second 53.
  EXPECT_EQ(subSecond(*ParseErrorTime("Wed Oct 11 14:32:52.999 2023")), 0);
  // Extra spaces before the day and the year are allowed, as the day is padded to two places. The
  // refusals below show that spaces before the weekday or after the year are not.
  EXPECT_EQ(localText(*ParseErrorTime("Sun Oct  1 00:00:00   2023")), "2023-10-01 00:00:00");
  EXPECT_FALSE(ParseErrorTime(" Wed Oct 11 14:32:52 2023"));
  EXPECT_FALSE(ParseErrorTime("Wed Oct 11 14:32:52 2023 "));
  EXPECT_FALSE(ParseErrorTime("Wed Oct 111 14:32:52 2023"));
  EXPECT_FALSE(ParseErrorTime("Wed Oct 11 14:32:52 23"));
  EXPECT_FALSE(ParseErrorTime("Wed Oct 11 14:32:52. 2023"));
  EXPECT_FALSE(ParseErrorTime("Wed Oct 11 14:32 2023"));
}

// The counterpart of VhostFromFilename: here "shop-access.log" gives the fallback, just as
// "error.log" does there. Each function answers for its own kind of log.
TEST(ApacheError, ErrorVhostFromFilename) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"shop-error.log", "shop"}, {"shop_error.log.1", "shop"}, {"shoperror.log", "shop"},
               {"error.log", "default"},   {"-error.log", "default"},    {"shop-access.log", "default"}};
  for (const auto& c : cases) EXPECT_EQ(ErrorVhostFromFilename(c.name, "default"), c.want) << c.name;
}

TEST(NginxError, Lines) {
  ScopedTZ tz(kTaipei);
  // Ends with nginx's connection number, "*45 ", which is optional and not part of the detail. The
  // row without it expects the same record.
  const std::string head = "2023/10/11 14:32:52 [error] 123#0: *45 ";
  const std::string forbidden = "access forbidden by rule, client: 203.0.113.5, server: shop, request: "
                                "\"GET /admin HTTP/1.1\", host: \"shop\"";
  const DeniedWant want{.vhost = "shop", .ip = "203.0.113.5", .time = "2023-10-11 14:32:52", .module = "nginx",
                        .code = "NGX_FORBIDDEN", .detail = forbidden};
  // Starts from want and replaces the detail, address, code and vhost, so time, module and level
  // stay the same for all rows built with it. The vhost defaults to "shop", the server named in
  // most lines; rows whose server field is "_", empty or absent pass "fallback".
  auto with = [&](std::string detail, std::string ip, std::string code, std::string vhost = "shop") {
    DeniedWant w = want;
    w.detail = std::move(detail);
    w.ip = std::move(ip);
    w.code = std::move(code);
    w.vhost = std::move(vhost);
    return w;
  };
  // The file path contains text that reads like nginx's own ", client: " field. Two addresses
  // could then be the client, and the parser gives up the line instead of choosing one. Here the
  // imitation in the request is percent-encoded; deniedRaw repeats it with plain spaces.
  const std::string denied = "open() \"/srv/www/a, client: 203.0.113.7\" failed (13: Permission denied), "
                             "client: 198.51.100.1, server: shop, request: \"GET /a,%20client:%20203.0.113.7 "
                             "HTTP/1.1\", host: \"shop\"";
  const std::string deniedRaw = "open() \"/srv/www/a, client: 203.0.113.7\" failed (13: Permission denied), "
                                "client: 198.51.100.1, server: shop, request: \"GET /a, client: 203.0.113.7 "
                                "HTTP/1.1\", host: \"shop\"";
  const std::string forgedContext =
      "user \"x\": password mismatch, client: 203.0.113.7, server: shop, request: \"GET / HTTP/1.1\", host: "
      "\"shop\"\": password mismatch, client: 198.51.100.1, server: shop, request: \"GET / HTTP/1.1\"";
  // Here the imitation comes after the true client field. Together with the line above, where it
  // comes first, this rules out a parser that simply takes the first or the last match.
  const std::string referrerForged =
      "access forbidden by rule, client: 198.51.100.1, server: shop, request: \"GET / HTTP/1.1\", referrer: "
      "\"a\", client: 203.0.113.7, server: shop, referrer: \"b\"";
  // A stray quote in the request shifts the pairing of the quotes after it, so the forged field in
  // the referrer can seem to lie outside quotes.
  const std::string bothSides =
      "open() \"/srv/www/x\" failed (13: Permission denied), client: 198.51.100.1, server: shop, request: "
      "\"GET /x\"y HTTP/1.1\", referrer: \"a, client: 203.0.113.7, server: shop, host: \"b\"";
  // The text of a scripting module is not quoted at all, so a request path inside it can supply a
  // full set of fields before nginx adds its own.
  const std::string moduleForged =
      "js: request /x, client: 203.0.113.7, server: shop, request: \"GET /x HTTP/1.1\", client: 198.51.100.1, "
      "server: shop, request: \"GET /x HTTP/1.1\"";
  const std::string moduleForgedNoServer = "lua: /x, client: 203.0.113.7, server: shop, client: 198.51.100.1";
  // Contains "is forbidden" in the request line, while nginx's own message is a timeout. The code
  // must stay empty, so the search for code words has to end before the client field. codeInHost
  // checks the same for the host value.
  const std::string codeInRequest =
      "upstream timed out (110: Connection timed out), client: 192.0.2.1, server: shop, request: \"GET "
      "/Permission%20denied/is forbidden HTTP/1.1\"";
  const std::string codeInHost =
      "upstream timed out (110: Connection timed out), client: 192.0.2.1, server: shop, request: \"GET / "
      "HTTP/1.1\", host: \"access forbidden by rule\"";
  // Messages about access rules and directory listings give NGX_FORBIDDEN, those about users and
  // passwords NGX_AUTH_FAIL, and others an empty code but still a record. The client field is
  // required, the server field is not. Unlike Apache lines, a line behind the DSM prefix is
  // refused here.
  DeniedCase cases[] = {
      {"access forbidden by rule", head + forbidden, true, want},
      {"no connection number", "2023/10/11 14:32:52 [error] 123#0: " + forbidden + "\r\n", true, want},
      {"server _ keeps the caller's vhost",
       head + "access forbidden by rule, client: 203.0.113.5, server: _, request: \"GET / HTTP/1.1\"", true,
       with("access forbidden by rule, client: 203.0.113.5, server: _, request: \"GET / HTTP/1.1\"",
            "203.0.113.5", "NGX_FORBIDDEN", "fallback")},
      {"empty server keeps the caller's vhost",
       head + "user \"bob\": password mismatch, client: 10.0.2.2, server: , request: \"GET / HTTP/1.1\"", true,
       with("user \"bob\": password mismatch, client: 10.0.2.2, server: , request: \"GET / HTTP/1.1\"",
            "10.0.2.2", "NGX_AUTH_FAIL", "fallback")},
      {"no server field", head + "no user/password was provided for basic authentication, client: 203.0.113.5",
       true,
       with("no user/password was provided for basic authentication, client: 203.0.113.5", "203.0.113.5",
            "NGX_AUTH_FAIL", "fallback")},
      {"user not found",
       head + "user \"bob\" was not found in \"/etc/nginx/htpasswd\", client: 192.0.2.1, server: shop", true,
       with("user \"bob\" was not found in \"/etc/nginx/htpasswd\", client: 192.0.2.1, server: shop",
            "192.0.2.1", "NGX_AUTH_FAIL")},
      {"directory index forbidden",
       head + "directory index of \"/srv/www/\" is forbidden, client: 192.0.2.1, server: shop", true,
       with("directory index of \"/srv/www/\" is forbidden, client: 192.0.2.1, server: shop", "192.0.2.1",
            "NGX_FORBIDDEN")},
      {"other messages have no code",
       head + "upstream timed out (110: Connection timed out), client: 192.0.2.1, server: shop", true,
       with("upstream timed out (110: Connection timed out), client: 192.0.2.1, server: shop", "192.0.2.1", "")},
      {"no client field", head + "access forbidden by rule, server: shop", false},
      {"behind the DSM prefix", "2023-10-11T14:32:52+08:00 nas1 " + head + forbidden, false},
      {"impossible date", "2023/02/29 14:32:52 [error] 1#0: " + forbidden, false},
      {"upper-case level", "2023/10/11 14:32:52 [ERROR] 1#0: " + forbidden, false},
      // Client text imitating the client field, on either side of nginx's
      // own, leaves the line without an address rather than naming one.
      {"request path imitating the client field", head + denied, false},
      {"raw request line imitating it too", head + deniedRaw, false},
      {"referrer imitating a second context", head + referrerForged, false},
      {"a whole forged context in the user name is ambiguous", head + forgedContext, false},
      {"quotes on both sides are ambiguous", head + bothSides, false},
      {"unquoted module text with a whole context before nginx's", head + moduleForged, false},
      {"unquoted module text with a whole context, no server after nginx's", head + moduleForgedNoServer, false},
      // Only nginx's message decides the code.
      {"code words in the request line do not count", head + codeInRequest, true,
       with(codeInRequest, "192.0.2.1", "")},
      {"code words in the host value do not count", head + codeInHost, true, with(codeInHost, "192.0.2.1", "")},
  };
  for (const auto& c : cases) {
    DeniedRecord r;
    expectDenied(c, ParseNginxErrorLine(c.line, "fallback", r), r);
  }
}

// ---- Authentication lines -----------------------------------------------------------

struct AuthWant {
  // Rows fill these by position, so the order of the members matters. The default time is the one
  // in head, and source is given only where another program than sshd wrote the line.
  std::string ip;
  std::string user;
  std::string method;
  std::string source = "sshd";
  std::string time = "2024-05-01 10:00:00";
};

TEST(AuthLine, Lines) {
  ScopedTZ tz(kTaipei);
  // Fourteen hours after the stamp in head, which carries no year, so the rows resolve to 2024.
  // The rules for the year itself are tested in YearInference.
  const TimePoint now = local(2024, 5, 2, 0, 0, 0);
  const std::string head = "May  1 10:00:00 web1 sshd[812]: ";
  // For failed logins, two places that read " from <address> port <n>" make the line ambiguous and
  // it is refused; a "from" without a port counts as part of the name. The closed-connection line
  // ends with sshd's own address, so there the last one is taken and the rest belongs to the name.
  // PAM lines with a second rhost are refused. Loopback clients give no record. The RFC 3339 row,
  // 02:00 UTC, is 10:00 in the test's zone and so matches the default time.
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    AuthWant want = {};
  } cases[] = {
      {"invalid user", head + "Failed password for invalid user admin from 203.0.113.5 port 5555 ssh2", true,
       {"203.0.113.5", "admin", "password"}},
      {"known user", head + "Failed password for root from 203.0.113.5 port 5555 ssh2", true,
       {"203.0.113.5", "root", "password"}},
      {"user name with from and spaces",
       head + "Failed password for invalid user a from b from 203.0.113.5 port 22 ssh2", true,
       {"203.0.113.5", "a from b", "password"}},
      // Every " from <addr> port <n>" could be sshd's: with more than one the
      // line names no address.
      {"user name imitating the address part",
       head + "Failed password for invalid user x from 198.51.100.9 port 1 from 203.0.113.5 port 22 ssh2", false},
      {"certificate key ID imitating the address part",
       head + "Failed publickey for git from 203.0.113.5 port 22 ssh2: ED25519-CERT SHA256:abc ID x from "
              "198.51.100.9 port 1 (serial 1) CA ED25519 SHA256:def",
       false},
      {"key ID imitating the address part, keyboard-interactive",
       head + "Failed keyboard-interactive/pam for x from 203.0.113.5 port 22 ssh2 from 198.51.100.9 port 9", false},
      {"a from without a port is part of the name",
       head + "Failed password for invalid user a from 198.51.100.9 from 203.0.113.5 port 22 ssh2", true,
       {"203.0.113.5", "a from 198.51.100.9", "password"}},
      {"empty user name", head + "Failed password for invalid user  from 203.0.113.5 port 22 ssh2", true,
       {"203.0.113.5", "", "password"}},
      {"public key from IPv6",
       head + "Failed publickey for git from 2001:db8::5 port 2222 ssh2: RSA SHA256:abc", true,
       {"2001:db8::5", "git", "publickey"}},
      {"keyboard-interactive",
       head + "Failed keyboard-interactive/pam for invalid user bob from 203.0.113.5 port 1 ssh2", true,
       {"203.0.113.5", "bob", "keyboard-interactive/pam"}},
      {"Failed none", head + "Failed none for invalid user admin from 203.0.113.5 port 22 ssh2", false},
      {"Invalid user", head + "Invalid user admin from 203.0.113.5 port 22", false},
      {"Accepted", head + "Accepted password for root from 203.0.113.5 port 22 ssh2", false},
      {"closed before authentication",
       head + "Connection closed by authenticating user root 203.0.113.5 port 5555 [preauth]", true,
       {"203.0.113.5", "root", "preauth"}},
      {"closed, invalid user with empty name",
       head + "Connection closed by invalid user  203.0.113.5 port 5555 [preauth]", true,
       {"203.0.113.5", "", "preauth"}},
      {"closed without user words", head + "Connection closed by 203.0.113.5 port 5555 [preauth]", false},
      {"closed without preauth", head + "Connection closed by invalid user x 203.0.113.5 port 5555", false},
      {"closed, name with spaces cannot move the address",
       head + "Connection closed by invalid user x 198.51.100.9 port 1 [preauth] 203.0.113.5 port 22 [preauth]",
       true, {"203.0.113.5", "x 198.51.100.9 port 1 [preauth]", "preauth"}},
      {"PAM", head + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
                     "rhost=203.0.113.5  user=root",
       true, {"203.0.113.5", "root", "pam"}},
      {"PAM without user", head + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh "
                                  "ruser= rhost=203.0.113.5",
       true, {"203.0.113.5", "", "pam"}},
      {"PAM from sudo names its service",
       "May  1 10:00:00 web1 sudo[9]: pam_unix(sudo:auth): authentication failure; logname=bob uid=1000 "
       "euid=0 tty=/dev/pts/0 ruser=bob rhost=203.0.113.5  user=bob",
       true, {"203.0.113.5", "bob", "pam", "sudo"}},
      {"PAM with empty rhost", head + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 "
                                      "tty=ssh ruser= rhost=  user=root",
       false},
      {"PAM user name imitating rhost after an empty one",
       head + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=  "
              "user=x rhost=198.51.100.9",
       false},
      {"PAM user name imitating rhost after the real one",
       head + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
              "rhost=203.0.113.5  user=x rhost=198.51.100.9",
       false},
      {"PAM ruser imitating rhost",
       head + "pam_unix(dovecot:auth): authentication failure; logname= uid=0 euid=0 tty=dovecot "
              "ruser=a rhost=198.51.100.9 rhost=203.0.113.5  user=a",
       false},
      {"PAM session line", head + "pam_unix(sshd:session): session opened for user root", false},
      {"loopback IPv4", head + "Failed password for root from 127.0.0.1 port 22 ssh2", false},
      {"loopback IPv6", head + "Failed password for root from ::1 port 22 ssh2", false},
      {"program without a process number",
       "May  1 10:00:00 web1 sshd: Failed password for root from 203.0.113.5 port 22 ssh2", false},
      {"RFC 3339 header",
       "2024-05-01T02:00:00.123456+00:00 web1 sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2",
       true, {"203.0.113.5", "root", "password"}},
      {"RFC 3339 header without a zone",
       "2024-05-01T10:00:00 web1 sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2", false},
      {"RFC 3339 fraction beyond nine digits",
       "2024-05-01T02:00:00.1234567890Z web1 sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2",
       false},
      {"impossible date", "Apr 31 10:00:00 web1 sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2",
       false},
      {"unknown month", "Mai  1 10:00:00 web1 sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2",
       false},
      {"detail and user cut",
       head + "Failed password for invalid user " + std::string(350, 'u') + " from 203.0.113.5 port 22 ssh2", true,
       {"203.0.113.5", std::string(100, 'u'), "password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthFailRecord r;
    bool ok = ParseAuthLine(c.line, now, r);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(r, AuthFailRecord{});
      continue;
    }
    EXPECT_EQ(r.ClientIP, c.want.ip);
    EXPECT_EQ(r.User, c.want.user);
    EXPECT_EQ(r.Method, c.want.method);
    EXPECT_EQ(r.Source, c.want.source);
    EXPECT_EQ(localText(r.ReqTime), c.want.time);
    // Also holds for the RFC 3339 row, whose stamp has a fraction of .123456: authentication
    // records keep whole seconds.
    EXPECT_EQ(subSecond(r.ReqTime), 0);
    // The row with a user name of 350 letters tests this limit, and expects the name itself to be
    // cut to 100.
    EXPECT_LE(r.Detail.size(), 300u);
    // Checks that the detail quotes the line and does not rewrite it. Comparing the first 40
    // characters is enough for that and still holds when the detail has been cut.
    EXPECT_TRUE(c.line.find(r.Detail.substr(0, 40)) != std::string::npos);
  }
}

// A stamp without a year is placed in the year of now, unless that puts it more than a day ahead,
// in which case it goes to the year before. With now at 2025-01-01 00:30:00, "Jan  2 00:30:00" is
// exactly a day ahead and stays in 2025; one second later it becomes 2024. The day of tolerance
// allows for clocks that run ahead.
TEST(AuthLine, YearInference) {
  ScopedTZ tz(kTaipei);
  struct Case {
    // Each row has its own now, since the answer depends on it. The "Feb 29" rows behave as if the
    // year were chosen first and the date checked afterwards: in January 2029 the stamp goes back
    // to 2028, a leap year, but in March 2029 it belongs to 2029, which has no such day, and there
    // is no record.
    TimePoint now;
    const char* stamp;
    const char* want;  // nullptr: no record
  } cases[] = {
      {local(2025, 1, 1, 0, 30, 0), "Dec 31 23:59:00", "2024-12-31 23:59:00"},
      {local(2025, 1, 1, 0, 30, 0), "Jan  1 00:40:00", "2025-01-01 00:40:00"},
      {local(2025, 1, 1, 0, 30, 0), "Jan  2 00:30:00", "2025-01-02 00:30:00"},  // exactly a day ahead
      {local(2025, 1, 1, 0, 30, 0), "Jan  2 00:30:01", "2024-01-02 00:30:01"},
      {local(2028, 3, 1, 0, 0, 0), "Feb 29 12:00:00", "2028-02-29 12:00:00"},
      {local(2029, 1, 10, 0, 0, 0), "Feb 29 12:00:00", "2028-02-29 12:00:00"},
      {local(2029, 3, 10, 0, 0, 0), "Feb 29 12:00:00", nullptr},
      {local(2025, 6, 1, 0, 0, 0), "Feb 29 12:00:00", nullptr},
  };
  for (const auto& c : cases) {
    // The rest of the line is a valid failed login, so a refusal can come only from the stamp.
    std::string line = std::string(c.stamp) + " h sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2";
    AuthFailRecord r;
    bool ok = ParseAuthLine(line, c.now, r);
    if (!c.want) {
      EXPECT_FALSE(ok) << c.stamp;
      continue;
    }
    ASSERT_TRUE(ok) << c.stamp;
    EXPECT_EQ(localText(r.ReqTime), c.want) << c.stamp;
  }
}

// Stamps with an offset name an instant by themselves, so the first checks run before any zone is
// set and must hold in whatever zone the process has.
TEST(AuthLine, RFC3339StampsKeepTheirInstant) {
  const TimePoint now = local(2025, 3, 1, 0, 0, 0);
  // The empty arguments leave the RFC 3339 text as the only stamp to read.
  auto t = parseAuthTime({}, {}, {}, "2025-03-01T10:00:00.123456+00:00", now);
  ASSERT_TRUE(t);
  // The stamp has a fraction of .123456 and the expected time has none, so equality shows that it
  // is dropped.
  EXPECT_EQ(*t, *UTCFromFields(2025, 3, 1, 10, 0, 0));
  // 18:00 at +08:00 is 10:00 UTC, the same instant as t. The next line does it with a negative
  // offset that has minutes: 05:30 plus 4:30 is 10:00 UTC again.
  EXPECT_EQ(*parseAuthTime({}, {}, {}, "2025-03-01T18:00:00+08:00", now), *t);
  EXPECT_EQ(*parseAuthTime({}, {}, {}, "2025-03-01T05:30:00-04:30", now), *t);
  EXPECT_FALSE(parseAuthTime({}, {}, {}, "2025-03-01T10:00:00+24:00", now));
  // Needed from here on, only to format the instant as local text.
  ScopedTZ tz(kTaipei);
  EXPECT_EQ(localText(*t), "2025-03-01 18:00:00");
}

// splitSyslog accepts more than ParseAuthLine: "sshd:" without a process number splits here, while
// the parser refuses such a line. The stamp is still checked, so "Feb 30" and an RFC 3339 time
// without a zone do not split.
TEST(AuthLine, SniffersLooserTest) {
  ScopedTZ tz(kTaipei);
  const TimePoint now = local(2024, 5, 2, 0, 0, 0);
  // The defaults serve the rows that do not split, which have no program or message to look at.
  // Daemon and message are separate answers: CRON is not counted as an authentication daemon, yet
  // its pam_unix line is an authentication message.
  struct Case {
    const char* line;
    bool split;
    const char* program = "";
    bool daemon = false;
    bool message = false;
  } cases[] = {
      {"May  1 10:00:00 h sshd: Failed password for root from 203.0.113.5 port 22 ssh2", true, "sshd", true, true},
      {"May  1 10:00:00 h sshd-session[4]: Accepted publickey for git from 1.2.3.4 port 2 ssh2", true,
       "sshd-session", true, true},
      {"May  1 10:00:00 h sudo: pam_unix(sudo:session): session opened for user root", true, "sudo", true, true},
      {"May  1 10:00:00 h CRON[4]: pam_unix(cron:session): session opened for user root", true, "CRON", false,
       true},
      {"2024-05-01T10:00:00+08:00 h su[1]: authentication failure", true, "su", true, true},
      {"May  1 10:00:00 h kernel: eth0 up", true, "kernel", false, false},
      {"Feb 30 10:00:00 h sshd: Invalid user x", false},
      {"2024-05-01T10:00:00 h sshd: Invalid user x", false},
      {"not syslog", false},
  };
  for (const auto& c : cases) {
    auto parts = splitSyslog(c.line, now);
    ASSERT_EQ(parts.has_value(), c.split) << c.line;
    // The assertion above has already compared the result with the row, so an empty value here is
    // an expected one, and it must not be dereferenced.
    if (!parts) continue;
    EXPECT_EQ(parts->program, c.program) << c.line;
    EXPECT_EQ(isAuthDaemon(parts->program), c.daemon) << c.line;
    EXPECT_EQ(isAuthMessage(parts->message), c.message) << c.line;
  }
  // Names beginning with "sshd" count, so "sshd-session" and even "sshdx" pass. The list below
  // shows the limits: the name must begin that way, "sudoedit" does not count although sudo does,
  // and case matters.
  for (const char* yes : {"sshd", "sshd-session", "sshdx", "su", "login", "unix_chkpwd", "systemd-logind"}) {
    EXPECT_TRUE(isAuthDaemon(yes)) << yes;
  }
  for (const char* no : {"xsshd", "cron", "sudoedit", "Sudo", ""}) EXPECT_FALSE(isAuthDaemon(no)) << no;
}

// ---- Scanners against patterns ---------------------------------------------------------

TEST(AccessMatchers, ScannersAgreeWithPatternsOnEdgeInputs) {
  // The fuzz target does this for random input; these are the shapes where
  // a scanner most easily drifts from its pattern.
  const std::string inputs[] = {
      kLine,
      "a b c [t] \"r\" 200 1",
      "a b c [t] \"r\" 200 -12",
      "a b c [t] \"r\" 200 1  \"x\"  \"y\"",
      "a b c [t] \"r\" 200 1 \"x\"\"y\"",
      "a b c [] \"r\" 200 1",
      "a b c [t]] \"r\" 200 1",
      "a b c [t] \"r\" 20 1",
      "a b c [t] \"\" 200 1\t\"x\" \"y\"",
      "a\xFF b c [t\n] \"r\n\" 200 1",
      "h:1 a b c [t] \"r\" 200 1",
      "h:1\ta b c [t] \"r\" 200 1",
      "h:1 a b c\n",
      "h:x:1 rest",
      ":1 rest",
      "h: rest",
      "::1:80 x",
      "shop rest",
      "shop.example-1 rest\n",
      "2024-05-01T10:00:00+08:00 h  rest",
      "2024-05-01T10:00:00+08:00 h",
      "2024-05-01T10:00:00+08:00  h rest",
      "2024-05-01T10:00:00+0800 h rest",
      "",
  };
  // Calls the matchers directly and not through a parser, so a difference shows up even where
  // later steps would hide it. No expected result is written down: the patterns are the reference,
  // and a new input needs just its text.
  for (const auto& in : inputs) {
    CombinedFields a, b;
    bool fa = kFastMatchers.combined(in, a), fb = kReferenceMatchers.combined(in, b);
    EXPECT_EQ(fa, fb) << in;
    // The fields are compared only when both matched. What a failed match leaves behind is not
    // part of what the two must agree on.
    if (fa && fb) {
      EXPECT_EQ(a, b) << in;
    }
    // Shared by the next two comparisons. That works because they are read only after both
    // matchers have succeeded and so filled them anew.
    PrefixFields pa, pb;
    fa = kFastMatchers.hostPort(in, pa);
    fb = kReferenceMatchers.hostPort(in, pb);
    EXPECT_EQ(fa, fb) << in;
    if (fa && fb) {
      EXPECT_EQ(pa, pb) << in;
    }
    // The bare host form is tried on the same inputs as the host and port form, so lines meant for
    // one also check that the other refuses or accepts them alike.
    fa = kFastMatchers.bareHost(in, pa);
    fb = kReferenceMatchers.bareHost(in, pb);
    EXPECT_EQ(fa, fb) << in;
    if (fa && fb) {
      EXPECT_EQ(pa, pb) << in;
    }
    EXPECT_EQ(kFastMatchers.syslogPrefix(in), kReferenceMatchers.syslogPrefix(in)) << in;
  }
}

}  // namespace
}  // namespace qv::collector
