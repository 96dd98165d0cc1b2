/*
 * Tests the JSON answers, the web log report and the refusals of Dispatch. Records are compared as
 * whole strings, because key order is part of the format, while reports are mostly parsed back and
 * checked by value. The scan runs over a small made-up /proc tree in a temporary folder, so its
 * counts are known beforehand.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quorvane-fw/answer.h"
#include "cmd/quorvane-fw/helper.h"

namespace qv::fw {
namespace {

namespace fs = std::filesystem;

TEST(Answer, ResultKeysInOrderOptionalOnesLeftOut) {
  EXPECT_EQ(encodeResult({.action = "weblog-fds", .euid = 1000, .error = "no"}),
            R"({"action":"weblog-fds","rule":false,"set":"","removed":0,"added":0,"skipped":0,"iface":1,)"
            R"("euid":1000,"error":"no"})");
  // Every field is set here, but count and setPresent to 0 and false: both must still appear,
  // because being set is what matters for them.
  EXPECT_EQ(encodeResult({.action = "show", .rule = true, .set = "s", .via = "/sbin/x", .type = "hash:ip", .count = 0,
                          .setPresent = false, .setError = "e", .capable = true, .installed = true, .keyID = "k",
                          .output = "o", .detached = true, .moved = {"a"}, .stuck = {"b"}}),
            R"({"action":"show","rule":true,"set":"s","via":"/sbin/x","removed":0,"added":0,"skipped":0,)"
            R"("type":"hash:ip","count":0,"set_present":false,"set_error":"e","iface":1,"euid":0,"capable":true,)"
            R"("installed":true,"key_id":"k","output":"o","detached":true,"moved":["a"],"stuck":["b"]})");
}

// Names come from other processes: none of them may break the one line or
// add a key, and each reads back as itself (invalid bytes as U+FFFD).
TEST(Answer, HostileNamesStayInsideTheirString) {
  webproc::Scan s;
  // Each name tries one way out of its string: a quote, a line feed followed by a forged key,
  // bytes that are never valid UTF-8, markup, and the line separator U+2028.
  s.openPaths = {"/a\"b", "/x\n\"paths\":[]", "/bad\xff\xfe", "/<script>&", "/sep\xe2\x80\xa8"};
  s.webProcs = {"nginx"};
  std::string line = encodeWeblogReport(s, 7);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('<'), std::string::npos);
  EXPECT_EQ(line.find('&'), std::string::npos);
  EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos);
  auto j = nlohmann::json::parse(line);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Parsing undoes the escapes, so the names come back as they went in, except that the bytes FF
  // and FE have each become U+FFFD (EF BF BD).
  EXPECT_EQ(j["paths"], (nlohmann::json{"/a\"b", "/x\n\"paths\":[]", "/bad\xef\xbf\xbd\xef\xbf\xbd", "/<script>&",
                                        "/sep\xe2\x80\xa8"}));
  EXPECT_EQ(j["elapsed_ms"], 7);
  // Key order is part of the format.
  EXPECT_EQ(line.substr(0, 20), R"({"iface":1,"paths":[)");
  // Each search starts where the previous key was found, so a key that comes too early in the line
  // is not found and the test fails.
  size_t at = 0;
  for (const char* k : {"\"web_procs\"", "\"pipes\"", "\"fd_readable\"", "\"fd_denied\"", "\"comm_unreadable\"",
                        "\"readlinks\"", "\"stats\"", "\"elapsed_ms\""}) {
    size_t pos = line.find(std::string(k) + ":", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
}

TEST(Helper, WeblogReportOverAProcTree) {
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  std::string dir = ::testing::TempDir() + "qvfw-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir.data()));
  std::ofstream(dir + "/access.log") << "x\n";
  fs::create_directories(dir + "/proc/7/fd");
  fs::create_directories(dir + "/proc/8/fd");
  std::ofstream(dir + "/proc/7/comm") << "nginx\n";
  std::ofstream(dir + "/proc/8/comm") << "nginx\n";
  fs::create_symlink(dir + "/access.log", dir + "/proc/7/fd/3");
  fs::create_symlink(dir + "/access.log", dir + "/proc/8/fd/3");
  // A dangling link whose text has the form the kernel gives for a pipe's descriptor; it must
  // count as a pipe and not appear among the paths.
  fs::create_symlink("pipe:[1]", dir + "/proc/8/fd/4");

  std::ostringstream out;
  EXPECT_EQ(runWeblogFDs(out, dir + "/proc"), 0);
  auto j = nlohmann::json::parse(out.str());
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(j["paths"], (nlohmann::json{dir + "/access.log"}));  // once, though two processes hold it
  EXPECT_EQ(j["web_procs"], (nlohmann::json{"nginx", "nginx"}));
  EXPECT_EQ(j["pipes"], 1);
  // One for each fd folder; the three links inside them make up the readlinks below.
  EXPECT_EQ(j["fd_readable"], 2);
  EXPECT_EQ(j["readlinks"], 3);
  EXPECT_EQ(j["stats"], 4);

  std::ostringstream none;
  // A /proc that cannot be listed gives status 2, yet still a complete report, with empty arrays
  // and not null.
  EXPECT_EQ(runWeblogFDs(none, dir + "/no-proc"), 2);
  auto z = nlohmann::json::parse(none.str());
  EXPECT_EQ(z["paths"], nlohmann::json::array());
  EXPECT_EQ(z["web_procs"], nlohmann::json::array());
  EXPECT_EQ(z["comm_unreadable"], 0);
  fs::remove_all(dir);
}

TEST(Helper, UsageAndRefusals) {
  // Without root, Dispatch would answer each of the words below with a record and status 4 before
  // looking at its arguments.
  if (geteuid() != 0) GTEST_SKIP() << "the words past the root check need root";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, kUsage},
      {{"weblog-fds", "1234"}, 2, kWeblogRefusal},
      {{"weblog-fds", "/var/log/x"}, 2, kWeblogRefusal},
      {{"sync", "-type", "hash:ip", "-x"}, 2, kUsage},
      {{"frobnicate"}, 2, kUsage},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // No input stream is passed, so the default std::cin applies; the sync case is refused at its
    // flags, before the stream is handed on.
    EXPECT_EQ(Dispatch(c.args, out, err), c.code);
    // Usage errors go to err alone: a reader of out gets no record for them.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace qv::fw
