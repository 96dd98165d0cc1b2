#include "internal/config/config.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace qv::config {

namespace {

// A line may be this long, its line end included.
constexpr size_t kMaxLine = 64 * 1024;

bool usableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Why a root process must not take its settings from the file, or "" when it
// may: the file decides where root writes, which database it trusts and which
// commands it runs, so only root may own it or be able to change it.
std::string untrustedForRoot(const struct stat& st) {
  if (st.st_uid != 0) return fmt::format("owned by uid {}, not root", st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777);
  }
  return "";
}

// The text of the file open on fd.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A candidate's text; "" in skipReason when a root process passes over a file
// it found by looking around (working folder, beside the program) because
// another user could have put it there or can change it. A file the caller
// named is refused with an error instead. The owner and mode are those of the
// opened file, so swapping the path after the check changes nothing, and a
// FIFO put in its place cannot hold the open.
Result<std::string> readCandidate(const std::string& path, bool named, std::string& skipReason) {
  const bool root = ::geteuid() == 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (root ? O_NONBLOCK : 0));
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (root) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", path, errno));
    if (std::string why = untrustedForRoot(st); !why.empty()) {
      if (named) {
        return Failf("configuration {} is {}; a command running as root reads only a file that root owns and "
                     "alone can change",
                     path, why);
      }
      skipReason = why;
      return std::string();
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return readAll(fd, path);
}

}  // namespace

std::string Config::Get(std::string_view section, std::string_view key, std::string_view def) const {
  auto s = data_.find(ToLower(section));
  if (s == data_.end()) return std::string(def);
  auto k = s->second.find(ToLower(key));
  if (k == s->second.end() || k->second.empty()) return std::string(def);
  return k->second;
}

void Config::Set(std::string_view section, std::string_view key, std::string_view value) {
  data_[ToLower(section)][ToLower(key)] = std::string(value);
}

bool Config::HasSection(std::string_view section) const { return data_.contains(ToLower(section)); }

Result<Config> Config::Parse(std::string_view text, std::string_view pathForErrors) {
  Config cfg;
  std::string current;
  bool haveSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t withEnd = (nl == std::string_view::npos ? end : end + 1) - pos;
    if (withEnd > kMaxLine) {
      return Failf("read {}: line too long (a line may hold at most 64 KiB)", pathForErrors);
    }
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      current = ToLower(TrimSpace(line.substr(1, line.size() - 2)));
      haveSection = true;
      cfg.data_[current];  // a section exists from its first header on
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || !haveSection || current.empty()) continue;
    std::string key = ToLower(TrimSpace(line.substr(0, eq)));
    cfg.data_[current][key] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return cfg;
}

Result<Config> LoadNamed(const std::string& path, std::string_view name) {
  std::vector<std::string> candidates;
  if (!path.empty()) candidates.push_back(path);
  if (const char* env = std::getenv(std::string(kEnvVar).c_str()); env && *env) candidates.emplace_back(env);
  // Candidates before this index were named by the caller; the rest were
  // found by looking in the usual places.
  const size_t named = candidates.size();
  candidates.emplace_back(name);
  if (std::string exe = ExecutablePath(); !exe.empty()) candidates.push_back(JoinPath(DirName(exe), name));

  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    if (!usableFile(c)) {
      if (!path.empty() && &c == &candidates.front()) {
        // Say why another file is used: an operator who named a file expects that one.
        log::Printf("WARNING: [config] {} named by -config does not exist or is a directory; looking further",
                    c);
      }
      continue;
    }
    std::string skipped;
    auto text = readCandidate(c, i < named, skipped);
    if (!text) return std::unexpected(text.error());
    if (!skipped.empty()) {
      log::Printf("WARNING: [config] skipping {}: it is {}, and this command runs as root", c, skipped);
      continue;
    }
    auto cfg = Config::Parse(*text, c);
    if (!cfg) return cfg;
    cfg->Path = c;
    return cfg;
  }
  return Failf("{} not found (tried: {})", name, Join(candidates, ", "));
}

std::string AgentDBPath(const Config* cfg) {
  if (!cfg) return std::string(kDefaultDBPath);
  return cfg->Get("database", "path", kDefaultDBPath);
}

Getter FileGetter(const Config& cfg) {
  return [&cfg](std::string_view section, std::string_view key, std::string_view def) {
    return cfg.Get(section, key, def);
  };
}

std::map<std::string, std::string> LoadDBOverrides(store::DB& db) {
  std::map<std::string, std::string> out;
  auto s = db.Query("SELECT name, value FROM app_settings", {}, std::function<void(const store::Row&)>([&](const store::Row& r) {
                      if (r.IsNull(0)) return;
                      out[r.Text(0)] = r.Text(1);
                    }));
  if (!s) return {};
  return out;
}

Getter DBGetter(store::DB& db, const Config& cfg) {
  auto snapshot = std::make_shared<const std::map<std::string, std::string>>(LoadDBOverrides(db));
  return [snapshot, &cfg](std::string_view section, std::string_view key, std::string_view def) {
    std::string name;
    name.reserve(section.size() + key.size() + 1);
    name.append(section).append(".").append(key);
    if (auto it = snapshot->find(name); it != snapshot->end()) return it->second;
    return cfg.Get(section, key, def);
  };
}

namespace {
constexpr std::string_view kSettingRowSQL = "SELECT value FROM app_settings WHERE name = ?";
}  // namespace

std::optional<std::string> SettingRow(store::DB* db, std::string_view name) {
  if (!db) return std::nullopt;
  auto v = db->QueryText(kSettingRowSQL, {name});
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> SettingRow(store::Conn& c, std::string_view name) {
  auto v = c.QueryText(kSettingRowSQL, {name});
  if (!v) return std::nullopt;
  return *v;
}

namespace {

constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_settings (name, value, updated_at) VALUES (?, ?, qv_now()) ON CONFLICT(name) DO UPDATE SET "
    "value = excluded.value, updated_at = excluded.updated_at";

}  // namespace

Status SaveSetting(store::DB& db, std::string_view name, std::string_view value) {
  return db.Exec(kUpsertSetting, {name, value});
}

Status SaveSettings(store::DB& db, std::span<const std::pair<std::string, std::string>> rows) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [name, value] : rows) {
    if (auto st = (*tx)->Exec(kUpsertSetting, {name, value}); !st) return st;
  }
  return tx->Commit();
}

std::map<std::string, std::string> EffectiveSettings(store::DB& db, const Config& cfg) {
  Getter get = DBGetter(db, cfg);
  struct Entry {
    const char* section;
    const char* key;
    const char* def;
  } entries[] = {
      {"notify", "channels", ""},          {"notify", "min_severity", "medium"},
      {"notify", "max_per_pass", "30"},    {"notify", "batch_hours", "24"},
      {"notify", "daily_summary_hour", "8"}, {"email", "smtp_host", ""},
      {"email", "smtp_port", "587"},       {"email", "username", ""},
      {"email", "password", ""},           {"email", "from", ""},
      {"email", "to", ""},
  };
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out[fmt::format("{}.{}", e.section, e.key)] = get(e.section, e.key, e.def);
  return out;
}

}  // namespace qv::config
