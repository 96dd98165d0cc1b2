/*
 * Turns usage readings into stored samples and into alerts that depend on earlier readings. Two
 * constant tables drive the work: one maps each setting to its row, file key, default and range,
 * so Load and Save walk the same list; the other ties each metric to its limit and its streak row.
 * Evaluate keeps nothing in memory: it reads a metric's streak through GetSetting, compares the
 * reading with the limit and writes the new streak back through PutSetting. Record, Points and
 * Sweep share the sample table and compare times as text, so all three format them with
 * FormatLocal.
 */
#include "internal/resource/resource.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace qv::resource {

namespace {

// The member pointer lets one loop read or write any setting, so a new integer setting needs only
// a Config member and a table entry.
struct field {
  int Config::*member;
  std::string_view row, key;
  int def, min, max;
};

constexpr std::array<field, 5> kFields = {{
    {&Config::CPUPct, "resource.cpu_pct", "cpu_pct", 90, 0, 100},
    {&Config::MemPct, "resource.mem_pct", "mem_pct", 90, 0, 100},
    {&Config::DiskPct, "resource.disk_pct", "disk_pct", 90, 0, 100},
    {&Config::SampleMinutes, "resource.sample_minutes", "sample_minutes", 5, 1, 1440},
    {&Config::RetainDays, "resource.retain_days", "retain_days", 30, 1, 3650},
}};

struct metric {
  std::string_view name, label, streakRow;
  int Config::*limit;
};

// The order must match the readings array in Evaluate, which pairs the two by index.
constexpr std::array<metric, 3> kMetrics = {{
    {"cpu", "CPU", "resource.streak_cpu", &Config::CPUPct},
    {"mem", "記憶體", "resource.streak_mem", &Config::MemPct},
    {"disk", "磁碟", "resource.streak_disk", &Config::DiskPct},
}};

constexpr int kAlertAfter = 3;  // samples in a row at or over the limit

}  // namespace

std::string GetSetting(store::DB* db, std::string_view name) {
  return Trimmed(config::SettingRow(db, name).value_or(""));
}

Status PutSetting(store::DB* db, std::string_view name, std::string_view value) {
  if (!db) return {};
  return config::SaveSetting(*db, name, value);
}

// The range check comes before the cast because the parsed number can be wider than int.
int intValue(std::string_view text, int def) {
  auto v = ParseDecimal(text);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(*v);
}

int intSetting(store::DB* db, const config::Config* cfg, std::string_view row, std::string_view key, int def,
               int min, int max) {
  std::string value = GetSetting(db, row);
  // Only an empty row falls through to the file. A row holding "0" for sample_minutes is not
  // empty, so it gives the default 5 even when the file says 10.
  if (value.empty() && cfg) value = Trimmed(cfg->Get("resource", key));
  auto v = ParseDecimal(value);
  if (!v || *v < min || *v > max) return def;
  return static_cast<int>(*v);
}

Config Load(store::DB* db, const config::Config* cfg) {
  Config c;
  for (const auto& f : kFields) c.*f.member = intSetting(db, cfg, f.row, f.key, f.def, f.min, f.max);
  return c;
}

Status Save(store::DB* db, const Config& c) {
  for (const auto& f : kFields) {
    if (auto s = PutSetting(db, f.row, std::to_string(c.*f.member)); !s) return s;
  }
  return {};
}

Status Record(store::DB* db, TimePoint at, std::optional<double> cpu, std::optional<double> mem,
              std::optional<double> disk) {
  if (!db) return {};
  return db->Exec("INSERT INTO resource_sample (captured_at, cpu_pct, mem_pct, disk_pct) VALUES (?, ?, ?, ?)",
                  {FormatLocal(at), cpu, mem, disk});
}

Result<std::vector<Point>> Points(store::DB* db, TimePoint since) {
  std::vector<Point> out;
  if (!db) return out;
  auto optReal = [](const store::Row& r, int col) -> std::optional<double> {
    // NULL is tested first so that an absent reading stays apart from a real 0.
    if (r.IsNull(col)) return std::nullopt;
    return r.Real(col);
  };
  auto s = db->Query(
      "SELECT captured_at, cpu_pct, mem_pct, disk_pct FROM resource_sample WHERE captured_at >= ? ORDER BY "
      "captured_at",
      {FormatLocal(since)}, std::function<void(const store::Row&)>([&](const store::Row& r) {
        auto at = ParseLocal(r.TextView(0));
        if (!at) return;
        out.push_back({*at, optReal(r, 1), optReal(r, 2), optReal(r, 3)});
      }));
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<int64_t> Sweep(store::DB* db, TimePoint now, int days) {
  // With days at 0 the cutoff would be now itself, and every earlier sample would go.
  if (!db || days < 1) return 0;
  return db->ExecChanges("DELETE FROM resource_sample WHERE captured_at < ?", {FormatLocal(AddDays(now, -days))});
}

std::vector<Alert> Evaluate(store::DB* db, const Config& c, std::optional<double> cpu, std::optional<double> mem,
                            std::optional<double> disk) {
  const std::array<std::optional<double>, 3> readings = {cpu, mem, disk};
  std::vector<Alert> out;
  for (size_t i = 0; i < kMetrics.size(); ++i) {
    const auto& m = kMetrics[i];
    const int limit = c.*m.limit;
    // Any reading from 0 up would count as over a limit of 0, so the metric has to be skipped
    // here.
    if (limit <= 0 || !readings[i]) continue;
    const double pct = *readings[i];
    const int streak = intValue(GetSetting(db, m.streakRow), 0);
    Alert a{std::string(m.name), std::string(m.label), pct, limit, false};
    if (pct >= limit) {
      (void)PutSetting(db, m.streakRow, std::to_string(streak + 1));
      // streak is the count before this sample, so 2 means this is the third. Testing for equality
      // gives one alert per run: a fourth sample finds 3 and stays silent.
      if (streak == kAlertAfter - 1) out.push_back(std::move(a));
    } else {
      // A recovery is given only when the streak had reached the alert. Two samples over and then
      // one under resets the count without a notice.
      if (streak >= kAlertAfter) {
        a.Recovered = true;
        out.push_back(std::move(a));
      }
      // A streak already at 0 is not written again, which spares a write for each normal sample.
      if (streak != 0) (void)PutSetting(db, m.streakRow, "0");
    }
  }
  return out;
}

std::string Alert::Name() const {
  if (Metric == "cpu") return "CPU usage";
  if (Metric == "mem") return "Memory usage";
  if (Metric == "disk") return "Disk usage";
  return Metric;
}

// The subject rounds to whole percent and the body keeps one decimal, so 93.7 shows as 94% and
// 93.7%.
std::pair<std::string, std::string> Alert::Text(std::string_view host) const {
  if (Recovered) {
    return {fmt::format("Quorvane: {} {} back under the limit", host, Metric),
            fmt::format("{} on {} is now {:.1f}%, below the {}% limit.", Name(), host, Pct, Limit)};
  }
  return {fmt::format("Quorvane: {} {} at {:.0f}%", host, Metric, Pct),
          fmt::format("{} on {} has been over the {}% limit for {} samples in a row. The latest reading is {:.1f}%.",
                      Name(), host, Limit, kAlertAfter, Pct)};
}

}  // namespace qv::resource
