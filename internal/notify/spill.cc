// Spill files: notification records the database refused, kept beside it
// until the service replays them into notify_log.
//
// A file is written under a temporary name that does not end in ".json" and
// renamed into place once complete, so a drain (which discards files it
// cannot decode) never meets one half-written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/notify/notify.h"

namespace qv::notify {

namespace {

// Spill turns an entry into JSON and has writeNew place it in a directory; DrainPending later
// lists that directory through EntryNames, decodes each file, inserts it into notify_log and
// removes it. The files are the only state the two sides share. The limit below bounds both: Spill
// drops a new record once that many files wait, and one drain takes at most that many. A file goes
// away only after its insert succeeded or its content failed to decode, so a database that still
// refuses leaves the rest waiting.
constexpr size_t kMaxWaiting = 500;

Status writeNew(const std::string& dir, const std::string& data, TimePoint now) {
  // The temporary file sits in the target directory because a rename cannot cross file systems.
  // EntryNames skips it, since the text from its last dot is not ".json".
  auto written = WriteTempFile(JoinPath(dir, ".spill-XXXXXX"), data, 0600);
  if (!written) return std::unexpected(written.error());
  const std::string& tmp = *written;
  // Local time, process id, nanoseconds within the second: names sort in
  // the order written within one process. A name already taken (a clock
  // that did not move) moves on by one nanosecond; an existing file is never
  // replaced.
  LocalFields f = LocalFieldsOf(now);
  // The remainder keeps only the part within the second: 12.000000005 s gives 5, printed as
  // 000000005.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  for (int attempt = 0; attempt < 1000; ++attempt, ++ns) {
    std::string name = fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}-{}-{:09d}.json", f.year, f.month, f.day,
                                   f.hour, f.minute, f.second, ::getpid(), ns % 1000000000);
    std::string path = JoinPath(dir, name);
    // The flag makes the existence check and the rename one atomic step, so two processes cannot
    // both take a name; a plain rename would overwrite silently.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    // Saved first, because the unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("rename", path, e));
  }
  ::unlink(tmp.c_str());
  return Fail("no free spill file name in " + dir);
}

// Member names are matched without regard to letter case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  // Only the key is lowered, so callers must pass name in lower case. If an object has both "At"
  // and "at", the first in sorted key order, "At", wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (AsciiLower(it.key()) == name) return &it.value();
  }
  return nullptr;
}

struct pending {
  std::string at;
  Entry entry;
};

// Lenient about absence, strict about type: a missing or null member keeps its default, so "{}"
// decodes to an empty record, while a number where text belongs fails the whole file.
Result<pending> decode(const std::string& text) {
  // The last argument turns exceptions off; bad input comes back as a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("not a JSON object");
  pending p;
  auto str = [](const nlohmann::json* v, std::string& out, std::string_view what) -> Status {
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return Fail(fmt::format("{} is not a text", what));
    out = v->get<std::string>();
    return {};
  };
  if (auto s = str(member(j, "at"), p.at, "at"); !s) return std::unexpected(s.error());
  const nlohmann::json* e = member(j, "entry");
  if (!e || e->is_null()) return p;
  if (!e->is_object()) return Fail("entry is not an object");
  struct {
    const char* name;
    std::string* out;
  } texts[] = {{"kind", &p.entry.Kind},       {"channel", &p.entry.Channel}, {"target", &p.entry.Target},
               {"subject", &p.entry.Subject}, {"body", &p.entry.Body},       {"err", &p.entry.Err}};
  for (const auto& t : texts) {
    if (auto s = str(member(*e, t.name), *t.out, t.name); !s) return std::unexpected(s.error());
  }
  if (const auto* ok = member(*e, "ok"); ok && !ok->is_null()) {
    if (!ok->is_boolean()) return Fail("OK is not true or false");
    p.entry.OK = ok->get<bool>();
  }
  return p;
}

}  // namespace

std::string PendingDir(std::string_view dbPath) {
  std::string dir = DirName(dbPath);
  return JoinPath(dir.empty() ? "." : dir, "pending-notify");
}

void Spill(const std::string& dir, const Entry& e) {
  // An empty directory turns spilling off without a warning.
  if (dir.empty()) return;
  if (auto s = MkdirAll(dir, 0700); !s) {
    log::Printf("WARNING: could not keep the notification for later: {}", s.error());
    return;
  }
  // With 499 files waiting this one is still written; with 500 it is dropped. If the listing
  // fails, the limit is not applied and the write is tried anyway.
  if (auto names = EntryNames(dir); names && names->size() >= kMaxWaiting) {
    log::Printf("WARNING: {} notifications are already waiting to be recorded; dropping this one's history",
                names->size());
    return;
  }
  TimePoint now = Now();
  // The capitalised keys are found again because decode looks them up through member, which
  // ignores case.
  nlohmann::ordered_json j = {
      {"at", FormatLocal(now)},
      {"entry",
       {{"Kind", e.Kind},
        {"Channel", e.Channel},
        {"Target", e.Target},
        {"Subject", e.Subject},
        {"Body", e.Body},
        {"OK", e.OK},
        {"Err", e.Err}}}};
  std::string data;
  try {
    // Invalid UTF-8 is replaced rather than thrown on, so one bad byte in a body does not cost the
    // whole record.
    data = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  if (auto s = writeNew(dir, data, now); !s) {
    log::Printf("WARNING: could not keep the notification for later: {}", s.error());
  }
}

Result<std::vector<std::string>> EntryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(ErrnoError("open", dir, errno));
  std::vector<std::string> out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".json") continue;
    bool isDir = ent->d_type == DT_DIR;
    // Some file systems do not report the type in the directory entry, so it has to be asked for
    // separately.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::stat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) out.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no useful order; sorting lets DrainPending replay the names made by writeNew
  // oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

int DrainPending(store::DB* db, const std::string& dir) {
  if (!db || dir.empty()) return 0;
  auto names = EntryNames(dir);
  if (!names || names->empty()) return 0;
  // The list is already sorted, so the cut leaves the later names for another drain.
  if (names->size() > kMaxWaiting) names->resize(kMaxWaiting);
  int count = 0;
  for (const auto& name : *names) {
    std::string path = JoinPath(dir, name);
    auto text = ReadFile(path);
    if (!text) continue;  // stays for the next drain
    auto p = decode(*text);
    if (!p) {
      // Such a file would fail the same way on every drain and keep taking up a place under the
      // limit.
      log::Printf("WARNING: discarding an unreadable pending notification ({}): {}", name, p.error());
      ::unlink(path.c_str());
      continue;
    }
    const Entry& e = p->entry;
    auto s = db->Exec(
        "INSERT INTO notify_log (created_at, kind, channel, target, subject, body, ok, error) VALUES (?, ?, ?, ?, ?, "
        "?, ?, ?)",
        {p->at, e.Kind, e.Channel, e.Target, e.Subject, e.Body, e.OK ? 1 : 0, e.Err});
    if (!s) {
      log::Printf("WARNING: a pending notification still cannot be recorded, leaving it for next time: {}", s.error());
      // Stops at the first refusal instead of trying the rest; this file and those after it stay
      // on disk.
      return count;
    }
    // Reached only after the insert succeeded, so the file is not removed before its record is in
    // the table.
    ++count;
    ::unlink(path.c_str());
  }
  if (count > 0) log::Printf("INFO: recovered {} notification(s) into the history", count);
  return count;
}

}  // namespace qv::notify
