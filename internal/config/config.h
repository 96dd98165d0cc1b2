// The configuration file quorvane.ini and the settings getter that lays the
// settings table (app_settings) over it.
//
// The file is read once per process and never written here; settings changed
// at run time go to app_settings through SaveSetting. A row named
// "section.key" overrides the file's key wherever that key is read through a
// database-backed getter, even when the row's value is empty.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::config {

inline constexpr std::string_view kFileName = "quorvane.ini";
inline constexpr std::string_view kEnvVar = "QUORVANE_CONFIG";
inline constexpr std::string_view kDefaultDBPath = "/var/lib/quorvane/quorvane.db";

class Config {
 public:
  using Section = std::map<std::string, std::string>;

  // The candidate path that was opened, exactly as it was tried.
  std::string Path;

  // The value of key in section; def when either is missing or the value is empty.
  std::string Get(std::string_view section, std::string_view key, std::string_view def = "") const;
  // Changes the copy in memory only.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  bool HasSection(std::string_view section) const;
  const std::map<std::string, Section>& Sections() const { return data_; }

  // Parses the text of an INI file (for LoadNamed and tests).
  static Result<Config> Parse(std::string_view text, std::string_view pathForErrors);

 private:
  std::map<std::string, Section> data_;
};

// Finds the file among the candidates (explicit path, $QUORVANE_CONFIG, the
// name in the working directory, the name beside the executable) and parses
// it. An explicit path that does not exist is passed over with a warning.
// When the process runs as root, a file that is not root's or that group or
// others may write is not taken: one found in the working directory or beside
// the executable is passed over with a warning naming it, one the caller
// named (explicit path, $QUORVANE_CONFIG) is an error.
Result<Config> LoadNamed(const std::string& path, std::string_view name = kFileName);

// The database file path: [database] path, default /var/lib/quorvane/quorvane.db.
std::string AgentDBPath(const Config* cfg);

// A settings getter: (section, key, default) -> value.
using Getter = std::function<std::string(std::string_view section, std::string_view key, std::string_view def)>;

// Answers from the file alone. cfg must outlive the getter.
Getter FileGetter(const Config& cfg);

// Every app_settings row; an unreadable table gives an empty map.
std::map<std::string, std::string> LoadDBOverrides(store::DB& db);
// Snapshot of app_settings taken now, laid over cfg (which must outlive it).
Getter DBGetter(store::DB& db, const Config& cfg);
// The value of one app_settings row; none without a handle, without the row
// or when it cannot be read.
std::optional<std::string> SettingRow(store::DB* db, std::string_view name);
// The same on a connection the caller holds.
std::optional<std::string> SettingRow(store::Conn& c, std::string_view name);
// Creates or replaces one app_settings row and stamps it.
Status SaveSetting(store::DB& db, std::string_view name, std::string_view value);
// SaveSetting of every (name, value) pair in one transaction: all of them are
// stored or none is. The first failure is returned.
Status SaveSettings(store::DB& db, std::span<const std::pair<std::string, std::string>> rows);
// The effective notification and email settings shown on the settings page.
std::map<std::string, std::string> EffectiveSettings(store::DB& db, const Config& cfg);

}  // namespace qv::config
