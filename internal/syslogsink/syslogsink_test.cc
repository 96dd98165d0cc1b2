/*
 * Checks the text helpers directly and the sink against a real datagram socket. The SinkTest cases
 * work in a temporary folder: most bind a Listener there, open a sink over its path, write, and
 * drain what arrived. A path without a listener plays the part of an absent syslog service. The
 * process-wide sink outlives a single test, so its case sets the paths before it calls System().
 */
#include "internal/syslogsink/syslogsink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "internal/syslogsink/testlistener.h"

namespace qv::syslogsink {
namespace {

using testing::Listener;
using testing::MessageOf;

// Gives each test a fresh folder, so socket paths never clash between tests. mkdtemp replaces the
// XXXXXX in place, which is why dir_ is copied from tmpl only afterwards.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "qvsyslog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST(Facility, NamesAndDefault) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"user", 1},     {"daemon", 3}, {"auth", 4},    {"authpriv", 10}, {"local0", 16},
      {"local7", 23},  {" LOCAL3 ", 19}, {"\tAuth\n", 4}, {"", 3},         {"local8", 3},
      {"kern", 3},     {"localx", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(FacilityNumber(c.name), c.want) << '"' << c.name << '"';
}

TEST(OneLine, TrimsAndJoinsLines) {
  EXPECT_EQ(OneLine("first\nsecond\n"), "first | second");
  EXPECT_EQ(OneLine("  a\r\nb  "), "a\r | b");
  // The empty middle line still yields its own separator, so two appear in a row.
  EXPECT_EQ(OneLine("a\n\nb"), "a |  | b");
  EXPECT_EQ(OneLine(""), "");
}

TEST_F(SinkTest, WritesPriorityTagAndOneLine) {
  Listener l(dir_ + "/log");
  ASSERT_TRUE(l.ok());
  // The first path does not exist, so opening succeeds only if the dial moves on to the second.
  std::string paths[] = {dir_ + "/missing", l.path()};
  auto opened = Open("qvtag", " Local4 ", paths);
  ASSERT_TRUE(opened.status) << opened.status.error().message();
  Sink& s = *opened.sink;
  EXPECT_TRUE(s.Available());
  ASSERT_TRUE(s.Notice("Host: h\n\nline two\n"));
  ASSERT_TRUE(s.Err("broken"));
  // Both connections feed the listener's single queue, so the records come out in the order they
  // were written.
  auto got = l.Drain();
  ASSERT_EQ(got.size(), 2u);
  // local4 is 20: notice 20*8+5, error 20*8+3.
  std::regex form(R"(<165>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d qvtag\[(\d+)\]: .*\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, form)) << got[0];
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(MessageOf(got[0]), "Host: h |  | line two");
  EXPECT_EQ(got[1].substr(0, 5), "<163>");
  EXPECT_EQ(MessageOf(got[1]), "broken");
}

TEST_F(SinkTest, EmptyTagAndUnknownFacility) {
  Listener l(dir_ + "/log");
  std::string paths[] = {l.path()};
  auto opened = Open("", "nosuch", paths);
  ASSERT_TRUE(opened.status);
  ASSERT_TRUE(opened.sink->Notice("x"));
  auto got = l.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 4), "<29>");  // daemon notice
  // The leading space and the bracket pin the whole tag, not just a part of it.
  EXPECT_NE(got[0].find(" quorvane["), std::string::npos);
}

TEST_F(SinkTest, FailedOpenGivesWriterlessSink) {
  std::string paths[] = {dir_ + "/none"};
  auto opened = Open("t", "", paths);
  ASSERT_FALSE(opened.status);
  EXPECT_EQ(opened.status.error().message().rfind("open syslog: ", 0), 0u) << opened.status.error().message();
  ASSERT_NE(opened.sink, nullptr);
  EXPECT_FALSE(opened.sink->Available());
  EXPECT_TRUE(opened.sink->Notice("dropped"));
  EXPECT_TRUE(opened.sink->Err("dropped"));
  EXPECT_TRUE(opened.sink->Close());
}

TEST_F(SinkTest, CloseTwiceAndDropAfterClose) {
  Listener l(dir_ + "/log");
  std::string paths[] = {l.path()};
  auto opened = Open("t", "", paths);
  ASSERT_TRUE(opened.status);
  EXPECT_TRUE(opened.sink->Close());
  EXPECT_TRUE(opened.sink->Close());
  EXPECT_FALSE(opened.sink->Available());
  EXPECT_TRUE(opened.sink->Notice("after close"));
  // The listener is still up, so a write that wrongly dialled again after Close would show here.
  EXPECT_TRUE(l.Drain().empty());
}

TEST_F(SinkTest, WriteReconnectsOnceThenReportsAndRecovers) {
  auto l = std::make_unique<Listener>(dir_ + "/log");
  std::string paths[] = {l->path()};
  auto opened = Open("t", "", paths);
  ASSERT_TRUE(opened.status);
  // Closes the socket and unlinks its path, so both the send on the old connection and the one
  // reconnect fail.
  l.reset();  // the syslog service goes away
  auto s = opened.sink->Notice("lost");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(dir_ + "/log"), std::string::npos) << s.error().message();
  EXPECT_TRUE(opened.sink->Available());
  Listener back(dir_ + "/log");  // and comes back
  // The failed write left the connection closed, so this one dials at once and finds the new
  // socket.
  ASSERT_TRUE(opened.sink->Notice("again"));
  auto got = back.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(MessageOf(got[0]), "again");
}

TEST_F(SinkTest, ConcurrentWritesStayWhole) {
  Listener l(dir_ + "/log");
  std::string paths[] = {l.path()};
  auto opened = Open("t", "", paths);
  ASSERT_TRUE(opened.status);
  // The socket's queue is short: read while the writers write.
  std::vector<std::string> got;
  std::thread reader([&] {
    // The round limit ends the thread even if records go missing: 50 empty drains of 100 ms take
    // about 5 seconds.
    for (int round = 0; round < 50 && got.size() < 40; ++round) {
      auto more = l.Drain(std::chrono::milliseconds(100));
      got.insert(got.end(), more.begin(), more.end());
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) (void)opened.sink->Notice(fmt::format("t{}-{}", i, k));
    });
  }
  for (auto& t : ts) t.join();
  // got has no lock; it may be read here only because the reader has ended.
  reader.join();
  ASSERT_EQ(got.size(), 40u);
  for (const auto& r : got) EXPECT_TRUE(std::regex_match(MessageOf(r), std::regex(R"(t\d-\d)"))) << r;
}

TEST_F(SinkTest, SystemSinkOpensOnceOverGivenPaths) {
  Listener l(dir_ + "/log");
  SetSystemPathsForTest({l.path()});
  ASSERT_TRUE(System().Available());
  ASSERT_TRUE(System().Err("system line"));
  auto got = l.Drain();
  ASSERT_EQ(got.size(), 1u);
  // Daemon error: 3 * 8 + 3 = 27.
  EXPECT_EQ(got[0].substr(0, 4), "<27>");
  EXPECT_NE(got[0].find(" quorvane["), std::string::npos);
  SetSystemPathsForTest({dir_ + "/none"});
  // System() is called afresh because the sink it returned earlier was destroyed by the path
  // change.
  EXPECT_FALSE(System().Available());
  EXPECT_TRUE(System().Err("dropped"));
}

}  // namespace
}  // namespace qv::syslogsink
