// Settings, samples and streak alerts over a real database file.
#include <gtest/gtest.h>

#include "internal/resource/resource.h"
#include "internal/store/testutil.h"

namespace qv::resource {
namespace {

using store::testing::Scalar;

// Gives each test its own database file. dir_ is declared before db_, so the database is destroyed
// first and the directory holding its file after it.
class Resource : public ::testing::Test {
 protected:
  void SetUp() override { db_ = store::testing::MustOpen(dir_.File("q.db")); ASSERT_TRUE(db_); }
  // Writes the text exactly as given, which lets a test plant values that Save would not produce,
  // such as padded or empty text.
  void setRow(const std::string& name, const std::string& value) {
    ASSERT_TRUE(db_->Exec("INSERT INTO app_settings (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET "
                          "value = excluded.value",
                          {name, value}));
  }
  store::testing::TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(Resource, LoadTakesTheRowThenTheFileThenTheDefault) {
  auto cfg = config::Config::Parse("[resource]\ncpu_pct = 0\nmem_pct = 101\ndisk_pct = 75\nsample_minutes = 10\n"
                                   "retain_days = 7\n", "t.ini");
  ASSERT_TRUE(cfg);
  // Without a handle and a file, only the built-in defaults are left.
  EXPECT_EQ(Load(nullptr, nullptr), (Config{90, 90, 90, 5, 30}));
  // No rows exist yet, so the file decides: 0 is within range for cpu_pct and is kept, while 101
  // is above the maximum of 100 and gives 90.
  EXPECT_EQ(Load(db_.get(), &*cfg), (Config{0, 90, 75, 10, 7}));

  setRow("resource.sample_minutes", "0");    // a bad row gives the default, not the file
  setRow("resource.disk_pct", "");           // an empty row lets the file speak
  setRow("resource.retain_days", " 3650 ");  // trimmed
  // A number, but below the minimum of 0, so the result is the default 90 and not the file's 0.
  setRow("resource.cpu_pct", "-1");
  EXPECT_EQ(Load(db_.get(), &*cfg), (Config{90, 90, 75, 5, 3650}));
}

TEST_F(Resource, SaveWritesEveryRow) {
  ASSERT_TRUE(Save(db_.get(), Config{80, 70, 60, 15, 90}));
  // Loading without a file shows that the values come from the rows.
  EXPECT_EQ(Load(db_.get(), nullptr), (Config{80, 70, 60, 15, 90}));
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'resource.cpu_pct'"), "80");
  EXPECT_TRUE(Save(nullptr, Config{}));
}

TEST_F(Resource, RecordPointsAndSweep) {
  auto t = [](const char* s) { return *ParseLocal(s); };
  ASSERT_TRUE(Record(db_.get(), t("2026-03-01 10:00:00"), 12.5, std::nullopt, 40));
  ASSERT_TRUE(Record(db_.get(), t("2026-03-05 10:00:00"), std::nullopt, 55, 41));
  ASSERT_TRUE(Record(db_.get(), t("2026-03-09 10:00:00"), 1, 2, 3));
  // Record always formats a real time, so the bad one is inserted directly. As text it sorts after
  // 2026-03-02 00:00:00, so it passes the query's WHERE and is dropped only when Points parses it.
  // It also has no mem_pct, which makes it the second NULL counted below.
  ASSERT_TRUE(db_->Exec("INSERT INTO resource_sample (captured_at, cpu_pct) VALUES ('2026-03-06 garbage', 1)"));
  EXPECT_EQ(Scalar(*db_, "SELECT count(*) FROM resource_sample WHERE mem_pct IS NULL"), "2");

  auto pts = Points(db_.get(), t("2026-03-02 00:00:00"));
  ASSERT_TRUE(pts) << ErrText(pts);
  ASSERT_EQ(pts->size(), 2u);  // the garbage time is left out
  EXPECT_EQ((*pts)[0].At, t("2026-03-05 10:00:00"));
  EXPECT_FALSE((*pts)[0].CPU.has_value());
  EXPECT_EQ((*pts)[0].Mem, 55.0);
  EXPECT_EQ((*pts)[1].Disk, 3.0);

  EXPECT_EQ(Sweep(db_.get(), t("2026-03-10 10:00:00"), 0).value(), 0);
  // The cutoff is 2026-03-05 10:00:00. The sample taken at exactly that time stays because the
  // comparison is strict, and the garbage row stays because its text sorts later, which leaves
  // three rows.
  EXPECT_EQ(Sweep(db_.get(), t("2026-03-10 10:00:00"), 5).value(), 1);  // 2026-03-01 only
  EXPECT_EQ(Scalar(*db_, "SELECT count(*) FROM resource_sample"), "3");
}

// Each case feeds samples in order and checks both the notices and the stored CPU streak after
// every step. In the last case disk remains over its limit on the fourth sample and gives nothing,
// while cpu and mem recover in the same call.
TEST_F(Resource, EvaluateAlertsOnTheThirdSampleAndRecoversOnce) {
  using R = std::optional<double>;
  struct Step {
    R cpu, mem, disk;
    std::vector<std::string> want;  // "metric:a" alert, "metric:r" recovery
    // The stored text after the step. It is empty in the limit 0 case, where Evaluate never writes
    // the row.
    std::string cpuStreak;
  };
  struct Case {
    std::string name;
    Config cfg;
    std::vector<Step> steps;
  } cases[] = {
      {"alert on the third, recovery after",
       {},
       {{95, {}, {}, {}, "1"},
        {95, {}, {}, {}, "2"},
        {95, {}, {}, {"cpu:a"}, "3"},
        {95, {}, {}, {}, "4"},
        {50, {}, {}, {"cpu:r"}, "0"},
        {50, {}, {}, {}, "0"}}},
      {"two over, then under: nothing", {}, {{95, {}, {}, {}, "1"}, {95, {}, {}, {}, "2"}, {50, {}, {}, {}, "0"}}},
      {"exactly the limit counts as over",
       {},
       {{90, {}, {}, {}, "1"}, {90, {}, {}, {}, "2"}, {90, {}, {}, {"cpu:a"}, "3"}}},
      {"absent leaves the streak alone",
       {},
       {{95, {}, {}, {}, "1"}, {{}, {}, {}, {}, "1"}, {95, {}, {}, {}, "2"}, {95, {}, {}, {"cpu:a"}, "3"}}},
      {"limit 0 switches the metric off", {0, 90, 90, 5, 30}, {{100, {}, {}, {}, ""}, {100, {}, {}, {}, ""}}},
      {"metrics in order",
       {},
       {{95, 99, 99, {}, "1"}, {95, 99, 99, {}, "2"}, {95, 99, 99, {"cpu:a", "mem:a", "disk:a"}, "3"},
        {10, 10, 99, {"cpu:r", "mem:r"}, "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a streak left by the previous case would shift the sample
    // on which the alert comes.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name LIKE 'resource.streak_%'"));
    int n = 0;
    for (const auto& s : c.steps) {
      // Numbers the steps from 1, so a failure names both the case and the sample.
      SCOPED_TRACE(++n);
      std::vector<std::string> got;
      for (const auto& a : Evaluate(db_.get(), c.cfg, s.cpu, s.mem, s.disk)) {
        got.push_back(a.Metric + (a.Recovered ? ":r" : ":a"));
      }
      EXPECT_EQ(got, s.want);
      EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'resource.streak_cpu'"), s.cpuStreak);
    }
  }
}

// Checks the rounding in both texts: 93.7 becomes 94% in the subject, and 41.26 becomes 41.3% in
// the body. A metric without a display name, such as "swap", is returned unchanged.
TEST(Alert, Texts) {
  Alert a{"cpu", "CPU", 93.7, 90, false};
  EXPECT_EQ(a.Text("nas1"),
            std::make_pair(std::string("Quorvane: nas1 cpu at 94%"),
                           std::string("CPU usage on nas1 has been over the 90% limit for 3 samples in a row. The "
                                       "latest reading is 93.7%.")));
  Alert r{"disk", "磁碟", 41.26, 90, true};
  EXPECT_EQ(r.Text("web1 (203.0.113.5)"),
            std::make_pair(std::string("Quorvane: web1 (203.0.113.5) disk back under the limit"),
                           std::string("Disk usage on web1 (203.0.113.5) is now 41.3%, below the 90% limit.")));
  EXPECT_EQ((Alert{"mem", "", 0, 0, false}).Name(), "Memory usage");
  EXPECT_EQ((Alert{"swap", "", 0, 0, false}).Name(), "swap");
}

}  // namespace
}  // namespace qv::resource
