// Resource monitoring: the limits and sampling settings, the stored samples
// (table resource_sample), their retention sweep, and the streak alerts: an
// alert when a metric has been at or over its limit for three samples in a
// row, a recovery when it falls below again. Streaks live in the settings
// rows "resource.streak_<metric>" and survive restarts. Texts are English only.
//
// Every operation takes the database handle it works on; a null handle reads
// as empty and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::resource {

struct Config {
  int CPUPct = 90;         // alert limit in percent; 0 switches the metric's alerts off
  int MemPct = 90;
  int DiskPct = 90;
  int SampleMinutes = 5;   // 1..1440
  int RetainDays = 30;     // 1..3650

  bool operator==(const Config&) const = default;
};

struct Point {
  TimePoint At;
  std::optional<double> CPU, Mem, Disk;
};

struct Alert {
  std::string Metric;  // "cpu", "mem", "disk"
  std::string Label;   // message key: "CPU", "記憶體", "磁碟"
  double Pct = 0;      // the reading
  int Limit = 0;
  bool Recovered = false;

  // "CPU usage", "Memory usage", "Disk usage", else the metric itself.
  std::string Name() const;
  // The notice's subject and body for the host identity.
  std::pair<std::string, std::string> Text(std::string_view host) const;
  bool operator==(const Alert&) const = default;
};

// Each field: the settings row, else (when the row is empty or missing) the
// [resource] key; a value that is not a decimal integer in range gives the
// default. Never fails.
Config Load(store::DB* db, const config::Config* cfg);
// Writes the five rows in the order cpu, mem, disk, sample_minutes,
// retain_days and stops at the first failure (earlier rows stay).
Status Save(store::DB* db, const Config& c);
// One sample; an absent reading is stored as NULL.
Status Record(store::DB* db, TimePoint at, std::optional<double> cpu, std::optional<double> mem,
              std::optional<double> disk);
// The samples captured at or after since, oldest first; a row whose time is
// not database time text is left out.
Result<std::vector<Point>> Points(store::DB* db, TimePoint since);
// Deletes the samples older than days calendar days before now; days below 1
// deletes nothing. The number deleted.
Result<int64_t> Sweep(store::DB* db, TimePoint now, int days);
// Advances the streaks with one sample and gives its alerts and recoveries in
// the order cpu, mem, disk. A metric whose limit is 0 or whose reading is
// absent is skipped and its streak left alone.
std::vector<Alert> Evaluate(store::DB* db, const Config& c, std::optional<double> cpu, std::optional<double> mem,
                            std::optional<double> disk);

// ---- settings helpers ----

// The row's value trimmed; "" without a handle or row, or on a read error.
std::string GetSetting(store::DB* db, std::string_view name);
// Upserts the row (stamping updated_at); nothing without a handle.
Status PutSetting(store::DB* db, std::string_view name, std::string_view value);
int intSetting(store::DB* db, const config::Config* cfg, std::string_view row, std::string_view key, int def,
               int min, int max);
// The decimal integer in text, else def.
int intValue(std::string_view text, int def);

}  // namespace qv::resource
