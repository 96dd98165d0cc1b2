// What a Synology package install asks of its host: the package's version,
// the DSM generation, free space, the upgrade's working folder and logs, and
// whether this process or the helper program can install.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

constexpr std::string_view kWorkStem = "/tmp/quorvane-upgrade";

// Only a pair of quotes is taken off: "7" gives 7, while a lone quote is kept, as the size test
// stops it from counting as both ends.
std::string unquoted(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The value of the first trimmed line beginning with key, trimmed and unquoted.
std::optional<std::string> lineValue(std::string_view text, std::string_view key) {
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    // The key must begin the line, so version= does not match majorversion=7. The first match
    // wins, and a key with nothing after it gives an empty string rather than nullopt.
    if (HasPrefix(line, key)) return unquoted(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace

void logf(const Logf& log, std::string_view line) {
  if (log) log(line);
}

Result<std::string> DSMInstalledVersion(const std::string& info) {
  auto text = ReadFile(info);
  if (!text) return std::unexpected(text.error());
  if (auto v = lineValue(*text, "version=")) return *v;
  return Failf("no version= line in {}", info);
}

Result<int> DSMMajor(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Failf("read {}: {}", path, text.error());
  auto v = lineValue(*text, "majorversion=");
  if (!v) return Failf("no majorversion= line in {}", path);
  auto n = ParseDecimal(*v);
  // The range is tested before the cast, so a number too large for int is an error rather than a
  // different number.
  if (v->empty() || !n || *n < INT32_MIN || *n > INT32_MAX) return Failf("majorversion={} in {} is not a number", Quote(*v), path);
  return static_cast<int>(*n);
}

std::string DSMVersionOf(std::string_view programVersion) {
  if (auto p = PackageVersion(programVersion)) return *p;
  return Trimmed(programVersion);
}

// Turns 1234.0.20240102 into r1234-20240102. What does not fit is returned exactly as given, such
// as 1.2.3, whose middle part is not 0, or 1234.0.5, which has no eight digits at the end.
std::string currentSvnVersion(std::string_view installed) {
  auto parts = Split(TrimSpace(installed), ".");
  if (parts.size() != 3 || parts[1] != "0") return std::string(installed);
  std::string svn = "r" + parts[0] + "-" + parts[2];
  static const RE2 kSvn(R"(^r(\d+)-(\d{8})$)");
  if (RE2::FullMatch(svn, kSvn)) return svn;
  return std::string(installed);
}

Result<int64_t> freeBytes(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("statfs", path, errno));
  // f_bavail counts the blocks open to ordinary users, without those kept for root. Both factors
  // are widened first so that the product is computed in 64 bits.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
}

namespace {

// Whether the update folder is a real folder of this user (the package's
// user), where nobody else but root can make anything.
bool updateDirIsOurs() {
  struct stat st{};
  // lstat does not follow a link, so a link in the folder's place fails S_ISDIR. 022 holds the
  // write bits of group and others: mode 0755 passes, 0775 does not.
  return ::lstat(std::string(kUpdateDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

}  // namespace

std::string dsmWorkDir() {
  // A folder that no other user can make first: root's own below folders
  // only root may write, the package user's inside its update folder, and
  // /tmp (checked, and refused when another made it) only for anyone else.
  if (::geteuid() == 0) return std::string(kRootUpgradeDir);
  if (updateDirIsOurs()) return fmt::format("{}/.upgrade-{}", kUpdateDir, ::geteuid());
  return fmt::format("{}-{}", kWorkStem, ::geteuid());
}

// Root downloads into its own tree and not into the package user's update folder; LaunchSPKUpgrade
// later copies such a package over when the helper is to install it.
std::string packageDownloadDir() {
  return ::geteuid() == 0 ? std::string(kRootUpgradeDir) + "/packages" : std::string(kUpdateDir);
}

std::string rollbackDir() {
  return ::geteuid() == 0 ? std::string(kRootUpgradeDir) + "/rollback" : std::string(kRollbackDir);
}

Status ensureOwnDir(const std::string& dir) {
  if (::geteuid() == 0 && dir.starts_with(std::string(kRootUpgradeDir))) {
    // Every folder above must be root's and writable by nobody else.
    std::string at;
    // The root upgrade folder itself is left out here, as it gets the stricter check below. Its
    // parents are walked from the top: for /a/b/c these are /a and then /a/b, each made when
    // missing and checked whether it is new or not.
    const std::string parents = DirName(std::string(kRootUpgradeDir));
    for (const auto& part : Split(parents, "/")) {
      if (part.empty()) continue;
      at += "/" + part;
      if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(ErrnoError("mkdir", at, errno));
      struct stat st{};
      if (::stat(at.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat", at, errno));
      if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
        return Failf("unsafe upgrade folder {}: {} is not a folder of root's alone", dir, at);
      }
    }
    // mkdir makes one level only, so the root upgrade folder comes first and dir must be that
    // folder or lie directly below it. When both are the same, the second round finds EEXIST and
    // just checks again.
    for (const std::string& d : {std::string(kRootUpgradeDir), dir}) {
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ErrnoError("mkdir", d, errno));
      if (auto st = checkPrivateDir(d); !st) return st;
    }
    return {};
  }
  if (auto st = MkdirAll(dir, 0700); !st) return st;
  return {};
}
// These three paths are worked out anew from dsmWorkDir at each call and create nothing;
// ensureWorkDir has to run before a file is written there.
std::string dsmHelperScriptPath() { return dsmWorkDir() + "/upgrade.sh"; }
std::string dsmHelperLogPath() { return dsmWorkDir() + "/upgrade.log"; }
std::string dsmDetachOutPath() { return dsmWorkDir() + "/detach.out"; }

// Demands a real folder of the effective user with no access for group or others, so 0700 passes
// and 0750 is refused. lstat looks at the name itself, which is what lets a link be seen as one.
Status checkPrivateDir(const std::string& dir) {
  struct stat st{};
  auto unsafe = [&](std::string_view why) { return Failf("unsafe upgrade folder {}: {}", dir, why); };
  if (::lstat(dir.c_str(), &st) != 0) return unsafe(ErrnoError("lstat", dir, errno).message());
  if (S_ISLNK(st.st_mode)) return unsafe("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe("it is not a folder");
  if (st.st_uid != ::geteuid()) return unsafe(fmt::format("it belongs to uid {}, not {}", st.st_uid, ::geteuid()));
  if ((st.st_mode & 077) != 0) return unsafe(fmt::format("its mode is {:o}, not 700", st.st_mode & 07777));
  return {};
}

Status ensureWorkDir() {
  const std::string dir = dsmWorkDir();
  if (::geteuid() == 0) return ensureOwnDir(dir);
  // A folder that already exists is accepted but must pass the same check as a new one. Its parent
  // has to exist, as mkdir makes one level only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ErrnoError("mkdir", dir, errno));
  return checkPrivateDir(dir);
}

namespace {

// Whether path is a regular file (not a link) of this user in a private
// folder; its modification time when so.
std::optional<struct timespec> ownLogTime(const std::string& path) {
  if (!checkPrivateDir(DirName(path))) return std::nullopt;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return st.st_mtim;
}

}  // namespace

// The work log counts only when ownLogTime accepts it. It then wins when it is strictly newer or
// when there is no kept log to compare; equal times go to the kept one.
std::string upgradeLogPath(const std::string& keptLog, const std::string& workLog) {
  auto work = ownLogTime(workLog);
  if (!work) return keptLog;
  struct stat kept{};
  if (::lstat(keptLog.c_str(), &kept) != 0) return workLog;
  const auto& k = kept.st_mtim;
  bool newer = work->tv_sec > k.tv_sec || (work->tv_sec == k.tv_sec && work->tv_nsec > k.tv_nsec);
  return newer ? workLog : keptLog;
}

// A negative maxBytes becomes 0, as the cast to size_t would otherwise make it a huge limit. An
// unreadable log gives an empty string, so callers cannot tell it from an empty one.
std::string lastUpgradeLogAt(const std::string& path, int64_t maxBytes) {
  // The kept log lies in the package user's folder, which a run as root
  // reads too.
  auto text = ReadFileInSharedDir(path, static_cast<size_t>(std::max<int64_t>(maxBytes, 0)));
  return text ? std::move(*text) : std::string();
}

std::string LastUpgradeLog(int64_t maxBytes) { return lastUpgradeLogAt(upgradeLogPath(), maxBytes); }

std::string lastLine(std::string_view text) {
  auto lines = Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!TrimSpace(*it).empty()) return Trimmed(*it);
  }
  return {};
}

std::string firstLineOf(std::string_view text, const Error& err) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return err.message();
  return Trimmed(t.substr(0, t.find('\n')));
}

// ---- Self-install ----

void readInstallFailures(std::string_view log, SelfInstallReport& r) {
  // The upgrade script logs this line only for a status other than 0, so a match means a failure.
  // PartialMatch takes the first match, so an install line comes before that of a later rollback
  // install.
  static const RE2 kRC(R"(install returned ([0-9]+))");
  // The first digit must not be 0, so a code of 0 does not count as a failure.
  static const RE2 kCode(R"re("code"\s*:\s*([1-9][0-9]*))re");
  std::string m;
  if (RE2::PartialMatch(log, kRC, &m)) r.LastInstallRC = m;
  if (RE2::PartialMatch(log, kCode, &m)) r.LastSynopkgCode = m;
  r.LastInstallFailed = !r.LastInstallRC.empty() || !r.LastSynopkgCode.empty();
}

std::string probeErrorOf(std::string_view output, const std::optional<Error>& failure) {
  static const RE2 kStatus(R"re("status_code"\s*:\s*([0-9]+))re");
  std::string code;
  // A status code in the output outranks how the run ended: 0 means no error even after a failed
  // run, and 150 gives "synopkg error 150". The failure counts only when no code is found.
  if (RE2::PartialMatch(output, kStatus, &code)) return code == "0" ? std::string() : "synopkg error " + code;
  return failure ? failure->message() : std::string();
}

SelfInstallReport InspectSelfInstall() {
  SelfInstallReport r;
  r.Euid = static_cast<int>(::geteuid());
  if (!FileExists(std::string(kPackageInfo))) return r;
  r.IsPackage = true;
  r.HasSynopkg = FileExists(std::string(kSynopkg));
  readInstallFailures(LastUpgradeLog(65536), r);
  // As root no probe is made, so Probed stays as it was and LastInstallFailed is what Detail goes
  // by.
  if (r.HasSynopkg && r.Euid != 0) {
    const auto limit = std::chrono::seconds(10);
    auto out = proc::Run({.args = {std::string(kSynopkg), "status", BaseName(kPackageRoot)},
                          .timeout = limit,
                          .mergeStderr = true});
    r.Probed = true;
    std::optional<Error> failure;
    std::string text;
    if (!out) {
      failure = out.error();
    } else {
      text = out->out;
      if (!out->Success()) failure = Error(proc::Describe(*out, limit));
    }
    r.ProbeError = probeErrorOf(text, failure);
  }
  return r;
}

// The first reason that applies wins, from missing parts through the probe to the last install and
// the uid. An empty result means that no reason was found.
std::string SelfInstallReport::Detail() const {
  if (!IsPackage) return "not a package install";
  if (!HasSynopkg) return fmt::format("{} is missing", kSynopkg);
  if (Probed && !ProbeError.empty()) {
    return fmt::format("{} cannot be used by uid {}: asked for this package's own status while it was running and got {}",
                       kSynopkg, Euid, ProbeError);
  }
  if (LastInstallFailed) {
    std::string reason = !LastSynopkgCode.empty() ? "synopkg error " + LastSynopkgCode : "exit status " + LastInstallRC;
    if (Euid != 0) return fmt::format("the last install failed with {}, and this package runs as uid {} rather than root", reason, Euid);
    return fmt::format("the last install failed with {}", reason);
  }
  if (Euid != 0) return fmt::format("this package runs as uid {} rather than root", Euid);
  return {};
}

void SelfInstallReport::LogTo(const Logf& log) const {
  if (!log || !IsPackage) return;
  std::string d = Detail();
  log(fmt::format("INFO [spk] self-install check: euid={} synopkg={} last_install_rc={} last_synopkg_code={} -- {}", Euid,
                  HasSynopkg, Quote(LastInstallRC), Quote(LastSynopkgCode), d.empty() ? "no reason to doubt it" : d));
}

// ---- The helper ----

HelperInstallReport inspectHelperAt(const std::string& path) {
  HelperInstallReport r{.Path = path};
  if (!FileExists(path)) {
    r.Problem = "no quorvane-fw next to the agent";
    return r;
  }
  const auto limit = std::chrono::seconds(10);
  auto out = proc::Run({.args = {path, "install", "-capable"}, .timeout = limit});
  if (!out || !out->Success()) {
    Error why = out ? Error(proc::Describe(*out, limit)) : out.error();
    r.Problem = "quorvane-fw cannot install here: " + firstLineOf(out ? out->out : std::string(), why);
    return r;
  }
  bool capable = false;
  std::string keyID, error;
  int euid = -1;
  try {
    auto j = nlohmann::json::parse(lastLine(out->out));
    // Thrown by hand so that an answer that is valid JSON but no object ends in the same catch as
    // a parse error. A field of the wrong type gets there too, as value() throws for it.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
    capable = j.value("capable", false);
    keyID = j.value("key_id", std::string());
    // A missing euid reads as -1 and so fails the root test below instead of passing for 0.
    euid = j.value("euid", -1);
    error = j.value("error", std::string());
  } catch (const nlohmann::json::exception&) {
    r.Problem = "quorvane-fw gave an answer this agent cannot read";
    return r;
  }
  if (!capable) {
    r.Problem = "quorvane-fw says it cannot install here";
    if (!error.empty()) r.Problem += ": " + error;
  } else if (euid != 0) {
    r.Problem = "quorvane-fw is not running as root (the setuid bit did not take effect)";
  } else {
    r.Capable = true;
    r.KeyID = keyID;
  }
  return r;
}

// Outside a package install an empty report is returned rather than a Problem, so LaunchSPKUpgrade
// has nothing to log about the helper.
HelperInstallReport InspectHelperInstall() {
  if (!FileExists(std::string(kPackageInfo))) return {};
  std::string self = ExecutablePath();
  if (self.empty()) return {.Problem = "cannot locate the agent executable: /proc/self/exe cannot be read"};
  return inspectHelperAt(JoinPath(DirName(self), "quorvane-fw"));
}

}  // namespace qv::updater
