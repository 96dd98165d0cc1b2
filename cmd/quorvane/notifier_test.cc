#include "cmd/quorvane/notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/testlistener.h"

namespace qv::quorvane {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

class CLINotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Set("database", "path", dbPath_);
    env_.syslogPaths = {listener_.path()};
  }
  TempDir dir_;
  std::string dbPath_ = dir_.File("var/q.db");
  syslogsink::testing::Listener listener_{dir_.File("log")};
  config::Config cfg_;
  notify::Env env_;
};

TEST_F(CLINotifierTest, MissingDatabaseTakesTheFileAloneAndCreatesNothing) {
  cfg_.Set("notify", "channels", "syslog");
  ASSERT_TRUE(MkdirAll(DirName(dbPath_)));
  log::Capture cap;
  CLINotifier cli = notifierForCLI(cfg_, env_);
  EXPECT_EQ(cap.Text(), "WARNING the database could not be opened (open " + dbPath_ +
                            ": No such file or directory); ini settings only, nothing recorded\n");
  EXPECT_EQ(cli.db, nullptr);
  ASSERT_TRUE(cli.notifier->Enabled());
  ASSERT_TRUE(cli.notifier->SendText("hello"));
  cli.Close();
  EXPECT_FALSE(FileExists(dbPath_));
  EXPECT_FALSE(FileExists(dbPath_ + "-wal"));
  EXPECT_FALSE(FileExists(DirName(dbPath_) + "/pending-notify"));
}

TEST_F(CLINotifierTest, WritableDatabaseRowOverridesTheFileAndRecords) {
  {
    auto db = MustOpen(dbPath_);
    ASSERT_TRUE(config::SaveSetting(*db, "notify.channels", "syslog"));
  }
  log::Capture cap;
  CLINotifier cli = notifierForCLI(cfg_, env_);
  EXPECT_EQ(cap.Text(), "");
  ASSERT_NE(cli.db, nullptr);
  ASSERT_EQ(cli.notifier->Channels(), std::vector<std::string>{"syslog"});
  ASSERT_TRUE(cli.notifier->SendText("hello"));
  cli.Close();
  auto db = MustOpen(dbPath_);
  EXPECT_EQ(Scalar(*db, "SELECT channel || '|' || ok FROM notify_log"), "syslog|1");
}

TEST_F(CLINotifierTest, FileThatIsNotADatabaseFallsBackToTheFile) {
  ASSERT_TRUE(MkdirAll(DirName(dbPath_)));
  std::ofstream(dbPath_) << std::string(4096, 'x');
  log::Capture cap;
  CLINotifier cli = notifierForCLI(cfg_, env_);
  EXPECT_EQ(cli.db, nullptr);
  EXPECT_NE(cap.Text().find("WARNING the database could not be opened (file is not a database); ini settings only"),
            std::string::npos)
      << cap.Text();
  EXPECT_FALSE(cli.notifier->Enabled());
  EXPECT_EQ(ReadFile(dbPath_)->size(), 4096u);
}

TEST_F(CLINotifierTest, ReadOnlyDatabaseIsReadButNotRecorded) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files; the notify-test end-to-end test covers this "
                                        "with a read-only mount";
  {
    auto db = MustOpen(dbPath_);
    ASSERT_TRUE(config::SaveSetting(*db, "notify.channels", "syslog"));
  }
  ASSERT_EQ(::chmod(dbPath_.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(DirName(dbPath_).c_str(), 0555), 0);
  log::Capture cap;
  CLINotifier cli = notifierForCLI(cfg_, env_);
  EXPECT_EQ(cli.db, nullptr);
  EXPECT_EQ(cap.Text(),
            "WARNING the database is not writable (attempt to write a readonly database); the message will be sent "
            "but not recorded\n");
  ASSERT_EQ(cli.notifier->Channels(), std::vector<std::string>{"syslog"});
  ::chmod(DirName(dbPath_).c_str(), 0755);
}

}  // namespace
}  // namespace qv::quorvane
