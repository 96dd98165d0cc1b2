// Start-up recovery: check, choose a way, set the damaged file aside, restore
// or salvage, and put the damaged file back when neither works.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/dbheal/dbheal.h"
#include "internal/dbheal/internal.h"
#include "internal/store/backup.h"
#include "internal/store/store.h"

namespace qv::dbheal {

namespace {

constexpr std::string_view kSidecars[] = {"-wal", "-shm"};

// How many times a check that finds the database busy is made in all.
constexpr int kBusyChecks = 3;

std::chrono::nanoseconds mtimeOf(const struct stat& st) {
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// Removes the file and its -wal and -shm files; missing ones are fine.
void removeWithSidecars(const std::string& path) {
  ::unlink(path.c_str());
  for (auto end : kSidecars) ::unlink((path + std::string(end)).c_str());
}

bool lstatOK(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// The copy of the chosen backup at path, checked; on failure the warning is
// logged and whatever the copy left is removed.
bool restoreFrom(const std::string& backup, const std::string& path) {
  if (auto s = copyFile(backup, path); !s) {
    log::Printf("WARNING: [dbheal] could not restore from {}: {}", backup, s.error());
  } else if (auto c = store::QuickCheckPath(path); !c) {
    log::Printf("WARNING: [dbheal] the backup at {} did not survive the copy", backup);
  } else {
    return true;
  }
  removeWithSidecars(path);
  return false;
}

void recoverAbsent(const std::string& path, std::span<const std::string> candidates, Outcome& out) {
  choice ch = choose(path, candidates);
  if (ch.way == kViaBackup && !ch.backup.empty() && restoreFrom(ch.backup, path)) {
    log::Printf("INFO: [dbheal] there was no database at {}; restored from {}", path, ch.backup);
    out = Outcome{.Via = std::string(kViaBackup), .Detail = ch.backup};
    return;
  }
  log::Printf("INFO: [dbheal] no database at {} and nothing to restore; a new one will be created", path);
  out = Outcome{};
}

Status refused(Outcome& out, std::string reason) {
  out.Via = std::string(kViaRefused);
  out.SetAside.clear();
  out.Detail = reason;
  return Failf("the database is damaged and cannot be recovered without losing this host's identity: {}", reason);
}

// Puts the damaged file and its -wal and -shm files back under the database's name.
void putBack(const std::string& path, const std::string& aside) {
  removeWithSidecars(path);
  if (::rename(aside.c_str(), path.c_str()) != 0) {
    log::Printf("ERROR: [dbheal] could not put the damaged database back: {}", ErrnoError("rename", aside, errno));
  }
  for (auto end : kSidecars) {
    std::string from = aside + std::string(end);
    if (FileExists(from)) ::rename(from.c_str(), (path + std::string(end)).c_str());
  }
}

}  // namespace

std::vector<std::string> BackupCandidates() {
  std::vector<std::string> out;
  for (const char* volume : {"/volume1", "/volume2", "/volume3"}) {
    out.push_back(JoinPath(JoinPath(volume, "Quorvane-backup"), "quorvane.db"));
  }
  return out;
}

std::optional<std::string> unusableReason(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fmt::format("it belongs to user id {}, neither root nor this program's user", st.st_uid);
  }
  return std::nullopt;
}

bool canOpen(const std::string& path) {
  auto db = store::OpenReadOnly(path, 1);
  auto n = db->QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
  db->Close();
  return n && n->value_or(0) > 0;
}

choice choose(const std::string& path, std::span<const std::string> candidates) {
  std::string kept;
  struct stat keptSt{};
  for (const auto& cand : candidates) {
    struct stat st{};
    if (!lstatOK(cand, st)) continue;
    if (auto why = unusableReason(st)) {
      log::Printf("WARNING: [dbheal] the backup at {} is not usable either: {}", cand, *why);
      continue;
    }
    if (auto s = store::QuickCheckPath(cand); !s) {
      log::Printf("WARNING: [dbheal] the backup at {} is not usable either: {}", cand, s.error());
      continue;
    }
    if (kept.empty() || mtimeOf(st) > mtimeOf(keptSt)) {
      kept = cand;
      keptSt = st;
    }
  }

  bool openable = canOpen(path);
  if (kept.empty()) {
    if (openable) return {std::string(kViaSalvage), "", ""};
    return {std::string(kViaRefused), "", "the damaged database cannot be opened and there is no usable backup"};
  }
  struct stat damaged{};
  if (openable && ::stat(path.c_str(), &damaged) == 0) {
    auto newer = mtimeOf(damaged) - mtimeOf(keptSt);
    if (newer > std::chrono::hours(24)) {
      // To the nearest hour, halves away from zero (newer is positive here).
      auto hours = std::chrono::duration_cast<std::chrono::hours>(newer + std::chrono::minutes(30));
      log::Printf("INFO: [dbheal] the backup is {} older than the damaged database; trying to rebuild first",
                  DurationText(hours));
      return {std::string(kViaSalvage), kept, ""};
    }
  }
  return {std::string(kViaBackup), kept, ""};
}

Result<std::string> setAside(const std::string& path) {
  LocalFields f = LocalFieldsOf(Now());
  std::string base = fmt::format("{}.corrupt-{:04}{:02}{:02}-{:02}{:02}{:02}", path, f.year, f.month, f.day,
                                 f.hour, f.minute, f.second);
  // Two recoveries within one second must not put one damaged copy over another.
  std::string aside = base;
  struct stat st{};
  for (int n = 2; lstatOK(aside, st); ++n) aside = fmt::format("{}.{}", base, n);
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(ErrnoError("rename", path, errno));
  for (auto end : kSidecars) {
    std::string from = path + std::string(end);
    if (FileExists(from)) ::rename(from.c_str(), (aside + std::string(end)).c_str());
  }
  return aside;
}

Status copyFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(ErrnoError("open", source, errno));
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return std::unexpected(ErrnoError("stat", source, e));
  }
  if (auto why = unusableReason(st)) {
    ::close(in);
    return Failf("{}: {}", source, *why);
  }
  auto failIn = [&](const Error& e) {
    ::close(in);
    return std::unexpected(e);
  };
  if (std::string dir = DirName(destination); !dir.empty()) {
    if (auto s = MkdirAll(dir, 0700); !s) return failIn(s.error());
  }
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return failIn(ErrnoError("create", destination, errno));
  auto failBoth = [&](std::string_view op, const std::string& p) {
    Error e = ErrnoError(op, p, errno);
    ::close(out);
    return failIn(e);
  };
  // An existing file keeps its mode through O_TRUNC; the database is private.
  if (::fchmod(out, 0600) != 0) return failBoth("chmod", destination);
  if (auto s = CopyFd(in, source, out, destination); !s) {
    ::close(out);
    return failIn(s.error());
  }
  if (::fsync(out) != 0) return failBoth("sync", destination);
  ::close(in);
  if (::close(out) != 0) return std::unexpected(ErrnoError("close", destination, errno));
  return {};
}

// A rollback journal beside the database is a write that stopped half way:
// the first open of a new database switches it to write-ahead logging
// through one, and a process killed meanwhile leaves it. The engine undoes
// such a write only for a connection that may write; a read-only one fails
// on it ("attempt to write a readonly database"). One writable connection
// lets the engine undo it (a new database goes back to an empty file, and a
// journal beside an empty file is dropped) before the file is checked.
void undoStoppedWrite(const std::string& path) {
  struct stat st{};
  if (!lstatOK(path, st) || !S_ISREG(st.st_mode) || !lstatOK(path + "-journal", st)) return;
  auto db = store::OpenWritableNoMigrate(path);
  (void)db->QueryInt("SELECT COUNT(*) FROM sqlite_master");
  db->Close();
}

// Whether the file at path (st: its lstat) holds no table at all: an empty
// file, or a sound database without one. A first start stopped before its
// first commit leaves one (the engine writes nothing before the first
// transaction, and the first page alone when it switches the new file to
// write-ahead logging); the next open takes it for a new database. Nothing
// of this host is in it, so it counts as a missing database.
bool holdsNoTable(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  auto db = store::OpenReadOnly(path, 1);
  auto check = db->QueryText("PRAGMA quick_check");
  auto objects = db->QueryInt("SELECT COUNT(*) FROM sqlite_master");
  db->Close();
  return check && *check && **check == "ok" && objects && *objects && **objects == 0;
}

Status Recover(const std::string& path, std::span<const std::string> candidates, Outcome& out) {
  out = Outcome{};
  undoStoppedWrite(path);
  auto check = store::QuickCheckPath(path);
  // Each check waits out the engine's busy time out before it reports busy.
  for (int again = 1; !check && Is(check.error(), store::kBusy) && again < kBusyChecks; ++again) {
    log::Printf("WARNING: [dbheal] the database at {} is held by another process ({}); checking again", path,
                check.error());
    check = store::QuickCheckPath(path);
  }
  if (check) return {};
  struct stat st{};
  if (!lstatOK(path, st) && errno == ENOENT) {
    recoverAbsent(path, candidates, out);
    return {};
  }
  if (holdsNoTable(path, st)) {
    log::Printf("INFO: [dbheal] the database file at {} holds no table yet: its making never finished", path);
    recoverAbsent(path, candidates, out);
    return {};
  }
  // Only the engine's verdict on the content is damage. A file that cannot
  // be read now (read-only or full file system, I/O error, no permission,
  // held by another process) may be intact: setting it aside or restoring
  // an older backup over it would lose what it holds.
  if (!Is(check.error(), store::kDamaged)) {
    return std::unexpected(
        Error(fmt::format("cannot check the database at {}: {}", path, check.error().message()), &kUnchecked));
  }
  log::Printf("ERROR: [dbheal] the database at {} is damaged: {}", path, check.error());

  choice ch = choose(path, candidates);
  if (ch.way == kViaRefused) return refused(out, ch.reason);

  auto aside = setAside(path);
  if (!aside) {
    out = Outcome{.Via = std::string(kViaRefused)};
    return std::unexpected(Wrap(aside.error(), "could not set the damaged database aside"));
  }
  log::Printf("INFO: [dbheal] the damaged database is kept as {}", *aside);

  if (ch.way == kViaBackup) {
    if (restoreFrom(ch.backup, path)) {
      log::Printf("INFO: [dbheal] restored from {}", ch.backup);
      out = Outcome{.Via = std::string(kViaBackup), .SetAside = *aside, .Detail = ch.backup};
      return {};
    }
  }

  rebuilt r;
  Status built = rebuild(*aside, path, r);
  Status checked = built && r.identity ? store::QuickCheckPath(path) : Status{};
  if (built && r.identity && checked) {
    std::string way(r.carriedOutside == 0 ? kViaFresh : kViaSalvage);
    log::Printf("INFO: [dbheal] rebuilt the database ({}): {}", way, r.summary);
    out = Outcome{.Via = way, .SetAside = *aside, .Detail = r.summary, .Unreadable = r.unreadable};
    return {};
  }

  putBack(path, *aside);
  std::string reason = !built ? built.error().message()
                       : !r.identity ? "the rebuild did not recover this host's identity"
                                     : "the rebuilt database failed its check: " + checked.error().message();
  return refused(out, reason);
}

Status RecordOutcome(const std::string& path, const Outcome& outcome) {
  if (outcome.Via.empty() || outcome.Via == kViaRefused) return {};
  auto db = store::Open(path);
  if (!db) return std::unexpected(db.error());
  std::string lost = outcome.Detail;
  if (outcome.Unreadable > 0) lost = fmt::format("{} ({} unreadable rows)", outcome.Detail, outcome.Unreadable);
  const std::pair<std::string_view, std::string> rows[] = {
      {"db.recovered_at", FormatLocal(Now())},
      {"db.recovered_via", outcome.Via},
      {"db.recovered_lost", lost},
  };
  Status result;
  for (const auto& [name, value] : rows) {
    result = (*db)->Exec(
        "INSERT INTO app_settings (name, value) VALUES (?, ?) "
        "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
        {name, value});
    if (!result) break;
  }
  (*db)->Close();
  return result;
}

}  // namespace qv::dbheal
