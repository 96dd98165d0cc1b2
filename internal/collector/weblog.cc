// Web-log completeness: the files that the running web servers hold open,
// kept when they are access logs of this host, compared with what collection
// has ever read. The verdict goes to the settings table for the console, and
// log lines name what is missing. When this process may not look into the
// servers' descriptors, the privileged helper quorvane-fw answers instead.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/collector/discover.h"
#include "internal/proc/proc.h"

namespace qv::collector {

// ---- process source ----

bool linuxProcSource::available() {
  int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

procScan linuxProcSource::scan() { return webproc::Walk(); }

// ---- the helper ----

std::string helperPath() {
  // The hook, when set, decides alone. Otherwise the helper is expected in this program's own
  // folder, not searched for through PATH, and an empty answer means there is no helper to ask.
  if (g_helperPath) return g_helperPath();
  std::string self = ExecutablePath();
  if (self.empty()) return "";
  return JoinPath(DirName(self), "quorvane-fw");
}

Result<std::string> runHelper(const std::string& path) {
  if (g_runHelper) return g_runHelper(path);
  // The helper runs as root: it cannot be killed from here, so at the limit
  // the pass stops waiting and the child is reaped on a later pass.
  auto out = proc::Run({.args = {path, "weblog-fds"},
                        .stdinData = std::string(),
                        .env = std::vector<std::string>{},
                        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHelperTimeout),
                        .reapLater = true});
  if (!out) return std::unexpected(out.error());
  if (out->timedOut) return Fail("the helper did not answer in time");
  if (!out->Success()) return Fail(proc::Describe(*out));
  return std::move(out->out);
}

namespace {

// Reads one key of the report into dst; a missing key or null leaves it.
template <typename T>
void field(const nlohmann::json& j, const char* key, T& dst) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // A value of the wrong JSON type throws here; decodeHelperReport catches it.
  dst = it->get<T>();
}

}  // namespace

// Text after the JSON object is an error, while a missing key keeps procScan's default. One key of
// the wrong type fails the whole answer, so a half-filled scan is not returned.
Result<procScan> decodeHelperReport(std::string_view out) {
  try {
    auto j = nlohmann::json::parse(out);
    if (!j.is_object()) return Fail("the answer is not a JSON object");
    procScan s;
    field(j, "paths", s.openPaths);
    field(j, "web_procs", s.webProcs);
    field(j, "pipes", s.pipes);
    field(j, "fd_readable", s.fdReadable);
    field(j, "fd_denied", s.fdDenied);
    field(j, "comm_unreadable", s.commUnreadable);
    field(j, "readlinks", s.readlinks);
    field(j, "stats", s.stats);
    int64_t elapsedMs = 0, iface = 0;
    field(j, "elapsed_ms", elapsedMs);
    field(j, "iface", iface);
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

// Returns the scan to go on with, and whether it holds the helper's answer. Each failure hands the
// direct scan back unchanged with false, so its refusals still count in decide.
std::pair<procScan, bool> askHelperForFDs(const procScan& scan) {
  std::string path = helperPath();
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {scan, false};
  auto out = runHelper(path);
  if (!out) {
    log::Printf("INFO [weblog] the helper could not answer ({}); completeness stays unknown", out.error().message());
    return {scan, false};
  }
  auto report = decodeHelperReport(*out);
  if (!report) {
    log::Printf("WARNING [weblog] cannot read the helper's answer: {}", report.error().message());
    return {scan, false};
  }
  // An object such as {} decodes without error but leaves these counters at zero. Taken over, the
  // zeros would erase the direct scan's refusals, and decide would call completeness known.
  if (report->fdReadable == 0 && report->fdDenied == 0 && report->commUnreadable == 0 && report->webProcs.empty()) {
    log::Line("INFO [weblog] the helper answered but described no process at all; keeping the direct scan's result");
    return {scan, false};
  }
  // The counters are replaced as a set, since decide reads them together; a field not assigned
  // here, such as elapsed, keeps the direct scan's value.
  procScan next = scan;
  next.openPaths = report->openPaths;
  next.pipes = report->pipes;
  next.fdReadable = report->fdReadable;
  next.fdDenied = report->fdDenied;
  next.commUnreadable = report->commUnreadable;
  next.readlinks = report->readlinks;
  next.stats = report->stats;
  // An empty list from the helper does not erase servers the direct scan found; without them
  // decide could answer S0.
  if (!report->webProcs.empty()) next.webProcs = report->webProcs;
  return {next, true};
}

procScan maybeAskHelper(const procScan& scan) {
  // One readable descriptor folder is enough to keep the direct scan: fdReadable=1 with fdDenied=3
  // does not ask the helper, and completeness ends as unknown.
  bool blind = scan.fdReadable == 0 && (scan.fdDenied > 0 || scan.commUnreadable > 0);
  if (!blind) return scan;
  auto [next, accepted] = askHelperForFDs(scan);
  if (!accepted) return scan;
  log::Printf("INFO [weblog] the direct scan was refused every fd directory; the helper answered instead (paths={} "
              "readlinks={})",
              next.openPaths.size(), next.readlinks);
  return next;
}

// ---- open files to access logs ----

std::pair<std::vector<std::string>, int> hostPathsFrom(const std::vector<std::string>& paths) {
  std::vector<std::string> access;
  int others = 0;
  std::set<std::string_view> seen;
  for (const auto& p : paths) {
    // Several processes can hold the same log open; the first mention counts. The set holds views
    // into paths, which outlives it.
    if (!seen.insert(p).second) continue;
    struct stat st{};
    // Vanished files, pipes, devices and compressed files are dropped without being added to
    // others, which counts regular files whose contents are not an access log.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || isCompressed(p)) continue;
    sniffResult v = sniffFile(p, st);
    if (v.kind == sniffApache || v.kind == sniffNginx) access.push_back(p);
    else ++others;
  }
  std::sort(access.begin(), access.end());
  return {std::move(access), others};
}

// A failed query must come back as an error: an empty list would make each open access log look
// missing.
Result<std::vector<int64_t>> ingestedInodes(store::DB& db) {
  std::vector<int64_t> out;
  // A file away from the last pass is not being read, whatever its inode.
  auto s = db.Query("SELECT inode FROM log_files WHERE missing_since IS NULL", {},
                    [&](const store::Row& r) { out.push_back(r.Int(0)); });
  if (!s) return std::unexpected(s.error());
  return out;
}

Status writeSetting(store::DB& db, std::string_view name, std::string_view value) {
  return db.Exec(
      "INSERT INTO app_settings (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value",
      {name, value});
}

// Moves weblog.advanced_at forward to the newest last_parsed_at among the files of this pass. With
// 2024-03-03 10:00:00 stored and 2024-03-02 10:00:00 found, nothing is written. Failures are
// logged and do not stop the pass.
void recordAdvance(store::DB& db, const std::vector<int64_t>& ingested) {
  std::set<int64_t> ids(ingested.begin(), ingested.end());
  if (ids.empty()) return;
  std::string sql = "SELECT MAX(last_parsed_at) FROM log_files WHERE inode IN (";
  store::Args args;
  for (int64_t id : ids) {
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  sql += ")";
  auto latest = db.QueryText(sql, args);
  if (!latest) {
    log::Printf("WARNING [weblog] cannot read the last parse time: {}", latest.error().message());
    return;
  }
  // MAX gives NULL when no row matches or none has a parse time.
  if (!*latest || (*latest)->empty()) return;
  auto current = db.QueryText("SELECT value FROM app_settings WHERE name = 'weblog.advanced_at'");
  std::string cur = current && *current ? **current : "";
  // The times are compared as text, which gives time order because they run from year to second at
  // fixed width.
  if (!cur.empty() && !(**latest > cur)) return;
  if (auto s = writeSetting(db, "weblog.advanced_at", **latest); !s) {
    log::Printf("WARNING [weblog] cannot record the last advance: {}", s.error().message());
  }
}

// With a web server seen, a missing log outranks the rest: missing=1 with reading=5 is S2,
// missing=0 with reading=5 is S1, and both zero is S3. With no server seen, S0 needs a readable
// /proc and no hidden process name, since a hidden one could be a server.
weblogDecision decide(const procScan& scan, bool available, size_t missing, size_t reading) {
  std::string completeness =
      available && scan.fdDenied == 0 && scan.commUnreadable == 0 ? "known" : "unknown";
  if (!scan.webProcs.empty()) {
    if (missing > 0) return {"S2", completeness};
    return {reading > 0 ? "S1" : "S3", completeness};
  }
  if (available && scan.commUnreadable == 0) return {"S0", completeness};
  return {"S3", "unknown"};
}

// The rows are written one by one, checked_at last, so a failure part way leaves the old check
// time in place.
Status writeWeblogState(store::DB& db, const weblogDecision& d, int64_t missing) {
  if (auto s = writeSetting(db, "weblog.state", d.state); !s) return s;
  if (auto s = writeSetting(db, "weblog.completeness", d.completeness); !s) return s;
  if (auto s = writeSetting(db, "weblog.missing_count", std::to_string(missing)); !s) return s;
  return writeSetting(db, "weblog.checked_at", FormatLocal(Now()));
}

void runWebDiscovery(store::DB& db, const config::Config& cfg, procSource& src, const std::vector<int64_t>& ingested) {
  procScan scan;
  bool avail = src.available();
  // Without /proc the scan stays empty, which leads decide to S3 and unknown.
  if (avail) scan = maybeAskHelper(src.scan());

  auto [accessPaths, others] = hostPathsFrom(scan.openPaths);
  std::vector<std::string> missing;
  if (!accessPaths.empty()) {
    auto known = ingestedInodes(db);
    if (!known) {
      log::Printf("ERROR [weblog] cannot read log_files, skipping the completeness check: {}", known.error().message());
      // Returning before the state is written keeps the last stored verdict.
      return;
    }
    std::set<int64_t> set(known->begin(), known->end());
    for (const auto& p : accessPaths) {
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) continue;
      // Files are matched by inode, so a log held open under another path than the stored one
      // still counts as read.
      if (!set.contains(static_cast<int64_t>(st.st_ino))) missing.push_back(p);
    }
  }
  size_t reading = std::set<int64_t>(ingested.begin(), ingested.end()).size();
  recordAdvance(db, ingested);

  weblogDecision d = decide(scan, avail, missing.size(), reading);
  if (auto s = writeWeblogState(db, d, static_cast<int64_t>(missing.size())); !s) {
    log::Printf("ERROR [weblog] cannot record state: {}", s.error().message());
    return;
  }
  log::Printf(
      "INFO [weblog] state={} completeness={} webservers={} access_found={} reading={} missing={} non_log_files={} "
      "pipes={} fd_readable={} fd_denied={} comm_unreadable={} cost(readlink={} stat={} elapsed={})",
      d.state, d.completeness, scan.webProcs.size(), accessPaths.size(), reading, missing.size(), others, scan.pipes,
      scan.fdReadable, scan.fdDenied, scan.commUnreadable, scan.readlinks, scan.stats,
      DurationText(std::chrono::round<std::chrono::milliseconds>(scan.elapsed)));
  if (!missing.empty()) {
    log::Printf("WARN [weblog] {} access log(s) this host writes but we are not reading: {}", missing.size(),
                Join(missing, ", "));
  }
  if (scan.pipes > 0) {
    log::Printf("INFO [weblog] {} of this host's web server outputs go to a pipe, not a file; no directory scan or fd "
                "walk can find those",
                scan.pipes);
  }
  // This can accompany S2 as well: one log is known to be missing while other descriptors were
  // refused.
  if (d.completeness == "unknown") {
    log::Printf("WARN [weblog] completeness is unknown on this host: the agent cannot read the web server's open files "
                "(fd_denied={} comm_unreadable={} available={}). An empty result here means we could not look, NOT "
                "that nothing is missing",
                scan.fdDenied, scan.commUnreadable, avail);
  }
  // Comes last and takes the state just decided. It is not reached when log_files cannot be read
  // or the state cannot be written.
  runAttribution(db, cfg, d.state, scan.webProcs);
}

void runWebDiscovery(store::DB& db, const config::Config& cfg, const PassState& pass) {
  linuxProcSource host;
  runWebDiscovery(db, cfg, g_procSource ? *g_procSource : host, pass.ingested);
}

}  // namespace qv::collector
