// The historical scan's entry and its first half: the staging directory and
// database, the copy of rule settings and whitelist, and the staging of every
// matching log file's records inside the look-back window.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/collector/parsers.h"
#include "internal/seed/internal.h"

namespace qv::seed {

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultDays = 30;
constexpr int kDefaultMaxFileMB = 512;
constexpr int64_t kMiB = 1 << 20;
// Lines between two looks at the stop token.
constexpr int64_t kCancelEvery = 2000;

bool stopped(const std::stop_token& stop) { return stop.stop_possible() && stop.stop_requested(); }

// Rows per INSERT: one statement step (and one update of the table's
// AUTOINCREMENT counter) for a batch instead of for every row.
constexpr int kBatch = 64;

// How one kind of file becomes rows: its table and columns, a parse of one
// line into a record (false: the line yields no row), and the binding of a
// record's values at a position of the batch statement.
template <typename Rec>
struct fileKind {
  const char* table;  // "table (col, ...)"
  int columns;
  std::function<bool(std::string_view line, Rec& r)> parse;
  std::function<TimePoint(const Rec& r)> time;
  std::function<void(store::Stmt& st, int first, const Rec& r, std::string_view timeText)> bind;
};

std::string insertSQL(const char* table, int columns, int rows) {
  std::string one = "(?";
  for (int i = 1; i < columns; ++i) one += ", ?";
  one += ")";
  std::string sql = fmt::format("INSERT INTO {} VALUES {}", table, one);
  for (int i = 1; i < rows; ++i) sql += ", " + one;
  return sql;
}

// One file into the staging database in one transaction. The rows staged
// before a reading error (a line over 1 MiB, a damaged compressed stream)
// stay committed and counted in StagedRows; the reading error is returned.
template <typename Rec>
qv::Result<int64_t> stageFile(std::stop_token stop, store::DB& staging, const std::string& path, TimePoint since,
                              Result& res, const fileKind<Rec>& kind) {
  auto stream = collector::OpenLogFile(path);
  if (!stream) return std::unexpected(stream.error());
  auto tx = staging.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto prepared = (*tx)->Prepare(insertSQL(kind.table, kind.columns, kBatch));
  if (!prepared) return std::unexpected(prepared.error());
  store::Stmt full = std::move(*prepared);  // finalized before tx rolls back

  std::vector<Rec> batch(kBatch);
  std::vector<std::string> times(kBatch);  // the batch's time texts, bound without copying
  int n = 0;
  LocalTimeText tt;
  auto flush = [&](store::Stmt& st) -> Status {
    st.Reset();
    for (int i = 0; i < n; ++i) kind.bind(st, i * kind.columns + 1, batch[i], times[i]);
    return st.Exec();
  };

  int64_t rows = 0;
  std::optional<Error> readErr;
  std::string_view line;
  collector::LineStream ls(**stream, path);
  for (;;) {
    auto more = ls.Next(line);
    if (!more) {
      readErr = more.error();
      break;
    }
    if (!*more) break;
    if (res.LinesParsed % kCancelEvery == 0 && stopped(stop)) return Fail(kScanCancelled);  // tx rolls back
    ++res.LinesParsed;
    Rec& r = batch[n];
    if (!kind.parse(line, r)) continue;
    const TimePoint t = kind.time(r);
    if (t < since) continue;
    times[n].assign(tt.Of(t));
    if (++n == kBatch) {
      if (auto s = flush(full); !s) return std::unexpected(s.error());
      rows += n;
      n = 0;
    }
  }
  full = store::Stmt();
  if (n > 0) {
    auto rest = (*tx)->Prepare(insertSQL(kind.table, kind.columns, n));
    if (!rest) return std::unexpected(rest.error());
    if (auto s = flush(*rest); !s) return std::unexpected(s.error());
    rows += n;
  }
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  res.StagedRows += rows;
  if (auto s = (*stream)->Close(); !s && !readErr) readErr = s.error();
  if (readErr) return std::unexpected(*readErr);
  return rows;
}

}  // namespace

// ---- staging area ----

namespace {

constexpr std::string_view kStagingPrefix = "quorvane-seed-";

// Opens a staging directory (never through a symbolic link) and takes the
// exclusive flock on it, waiting for it or not. The lock is the directory's
// own: no file of the staging database is ever opened for it. -1 with errno
// set when the directory cannot be opened or, without waiting, is locked.
int lockStagingDir(const std::string& dir, bool wait) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

void removeAbandonedStaging(const std::string& tmp) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix)) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    const std::string dir = JoinPath(tmp, name);
    int fd = lockStagingDir(dir, false);
    if (fd < 0) continue;  // gone, not a directory, or a run that is alive
    struct stat st{};
    const bool mine = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    // Its run puts nothing into it before it holds the lock: an empty one may
    // be a run that is just starting.
    std::error_code emptyErr;
    if (mine && !fs::is_empty(dir, emptyErr) && !emptyErr) {
      std::error_code rmErr;
      fs::remove_all(dir, rmErr);
      if (rmErr) log::Printf("WARN seed: cannot remove staging dir {}: {}", dir, rmErr.message());
      else log::Printf("INFO seed: removed staging dir {} left by a run that did not finish", dir);
    }
    ::close(fd);
  }
}

qv::Result<std::unique_ptr<stagingArea>> stagingArea::Create() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  removeAbandonedStaging(tmp.string());
  std::string tmpl = (tmp / (std::string(kStagingPrefix) + "XXXXXX")).string();
  // mkdtemp makes a new directory, mode 0700, and never reuses one.
  if (!::mkdtemp(tmpl.data())) return std::unexpected(ErrnoError("mkdtemp", tmpl, errno));
  // Locked before anything is put into it; a sweep that holds the lock
  // meanwhile finds it empty and leaves it.
  int fd = lockStagingDir(tmpl, true);
  if (fd < 0) {
    Error err = ErrnoError("lock", tmpl, errno);
    ::rmdir(tmpl.c_str());
    return std::unexpected(std::move(err));
  }
  return std::unique_ptr<stagingArea>(new stagingArea(tmpl, fd));
}

stagingArea::~stagingArea() {
  if (db_) db_->Close();
  db_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) log::Printf("WARN seed: cannot remove staging dir {}: {}", dir_, ec.message());
  ::close(lockFD_);
}

// ---- rules and whitelist ----

namespace {
// A row callback whose error stops the query.
using rowFn = std::function<Status(const store::Row&)>;
}  // namespace

Status copyRulesAndWhitelist(store::DB& mainDB, store::DB& staging) {
  auto lease = staging.Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto upd = (*lease)->Prepare(
      "UPDATE detect_rules SET enabled = ?, threshold = ?, window_minutes = ?, severity = ?, params = ? "
      "WHERE rule_code = ?");
  if (!upd) return std::unexpected(upd.error());
  auto st = mainDB.Query(
      "SELECT rule_code, enabled, threshold, window_minutes, severity, params FROM detect_rules", {},
      rowFn([&](const store::Row& r) -> Status {
        auto n = upd->Run({r.Int(1), r.Int(2), r.Int(3), r.Text(4), r.OptText(5), r.Text(0)});
        if (!n) return std::unexpected(n.error());
        return {};
      }));
  if (!st) return st;
  auto ins = (*lease)->Prepare("INSERT OR IGNORE INTO whitelist_ip (ip_cidr, note) VALUES (?, ?)");
  if (!ins) return std::unexpected(ins.error());
  return mainDB.Query("SELECT ip_cidr, note FROM whitelist_ip", {}, rowFn([&](const store::Row& r) -> Status {
                        auto n = ins->Run({r.Text(0), r.OptText(1)});
                        if (!n) return std::unexpected(n.error());
                        return {};
                      }));
}

// ---- files ----

bool matchesCode(std::string_view code, std::span<const std::string> codes) {
  if (codes.empty()) return true;
  const std::string folded = ToLower(code);
  for (const auto& c : codes) {
    if (ToLower(TrimSpace(c)) == folded) return true;
  }
  return false;
}

std::pair<bool, std::string> tooBig(const std::string& path, int64_t limitBytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= limitBytes) return {false, ""};
  return {true, fmt::format("skipped {}: {} MB exceeds the per-file limit of {} MB (raise with -max-file-mb)", path,
                            static_cast<int64_t>(st.st_size) / kMiB, limitBytes / kMiB)};
}

qv::Result<int64_t> stageAccessFile(std::stop_token stop, store::DB& staging, const std::string& path,
                                    const collector::SourceSpec& spec, TimePoint since, Result& res) {
  fileKind<collector::Record> kind{
      "access_log (vhost, client_ip, req_time, method, path, path_norm, query_string, protocol, status, bytes_sent, "
      "referer, user_agent, source)",
      13,
      [&](std::string_view line, collector::Record& r) { return spec.ParseLine(line, "default", r); },
      [](const collector::Record& r) { return r.ReqTime; },
      [&](store::Stmt& st, int i, const collector::Record& r, std::string_view time) {
        st.BindText(i, r.Vhost);
        st.BindText(i + 1, r.ClientIP);
        st.BindText(i + 2, time);
        st.BindText(i + 3, r.Method);
        st.BindText(i + 4, r.Path);
        st.BindText(i + 5, r.PathNorm);
        st.BindText(i + 6, r.QueryString);
        st.BindText(i + 7, r.Protocol);
        st.BindInt(i + 8, r.Status);
        st.BindInt(i + 9, r.BytesSent);
        st.BindText(i + 10, r.Referer);
        st.BindText(i + 11, r.UserAgent);
        st.BindText(i + 12, spec.Name);
      }};
  return stageFile(stop, staging, path, since, res, kind);
}

qv::Result<int64_t> stageErrorFile(std::stop_token stop, store::DB& staging, const std::string& path,
                                   const collector::SourceSpec& spec, TimePoint since, Result& res) {
  fileKind<collector::DeniedRecord> kind{
      "denied_log (vhost, client_ip, req_time, module, err_code, detail, source)",
      7,
      [&](std::string_view line, collector::DeniedRecord& r) {
        return spec.ParseError(line, "default", r) && matchesCode(r.ErrCode, spec.CaptureCodes);
      },
      [](const collector::DeniedRecord& r) { return r.ReqTime; },
      [&](store::Stmt& st, int i, const collector::DeniedRecord& r, std::string_view time) {
        st.BindText(i, r.Vhost);
        st.BindText(i + 1, r.ClientIP);
        st.BindText(i + 2, time);
        st.BindText(i + 3, r.Module);
        st.BindText(i + 4, r.ErrCode);
        st.BindText(i + 5, r.Detail);
        st.BindText(i + 6, spec.Name);
      }};
  return stageFile(stop, staging, path, since, res, kind);
}

qv::Result<int64_t> stageAuthFile(std::stop_token stop, store::DB& staging, const std::string& path,
                                  TimePoint since, Result& res) {
  // Syslog stamps carry no year: a rotated log takes it from the time the
  // file was last written, so December's lines read in January stay in
  // December of the year before.
  TimePoint ref = Now();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    ref = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  fileKind<collector::AuthFailRecord> kind{
      "auth_fail_log (client_ip, req_time, user, method, detail, source)",
      6,
      [&](std::string_view line, collector::AuthFailRecord& r) { return collector::ParseAuthLine(line, ref, r); },
      [](const collector::AuthFailRecord& r) { return r.ReqTime; },
      [](store::Stmt& st, int i, const collector::AuthFailRecord& r, std::string_view time) {
        st.BindText(i, r.ClientIP);
        st.BindText(i + 1, time);
        st.BindText(i + 2, r.User);
        st.BindText(i + 3, r.Method);
        st.BindText(i + 4, r.Detail);
        st.BindText(i + 5, r.Source);
      }};
  return stageFile(stop, staging, path, since, res, kind);
}

Status stageHistory(std::stop_token stop, store::DB& staging, store::DB& mainDB, const config::Config& cfg,
                    TimePoint since, int64_t limitBytes, Result& res, const ProgressFn& progress) {
  enum class kindOf { access, error, auth };
  struct job {
    std::string path;
    kindOf kind;
    const collector::SourceSpec* spec;
  };
  const std::vector<collector::SourceSpec> specs = collector::LogSources(cfg);
  std::vector<job> jobs;
  for (const auto& spec : specs) {
    for (auto& p : collector::DiscoverRotations(spec.Dir, spec.Globs)) jobs.push_back({std::move(p), kindOf::access, &spec});
    for (auto& p : collector::DiscoverRotations(spec.Dir, spec.ErrorGlobs)) {
      jobs.push_back({std::move(p), kindOf::error, &spec});
    }
  }
  for (auto& p : collector::AuthSeedFiles(mainDB, cfg)) jobs.push_back({std::move(p), kindOf::auth, nullptr});

  for (const auto& j : jobs) {
    if (stopped(stop)) return Fail(kScanCancelled);
    if (progress) {
      Progress p;
      p.Phase = "scanning";
      p.CurrentFile = j.path;
      p.FilesScanned = res.FilesScanned;
      p.FilesSkipped = res.FilesSkipped;
      p.LinesParsed = res.LinesParsed;
      p.StagedRows = res.StagedRows;
      progress(p);
    }
    if (auto [skip, msg] = tooBig(j.path, limitBytes); skip) {
      ++res.FilesSkipped;
      log::Printf("WARN seed: {}", msg);
      res.Truncated.push_back(std::move(msg));
      continue;
    }
    qv::Result<int64_t> rows = j.kind == kindOf::access  ? stageAccessFile(stop, staging, j.path, *j.spec, since, res)
                               : j.kind == kindOf::error ? stageErrorFile(stop, staging, j.path, *j.spec, since, res)
                                                         : stageAuthFile(stop, staging, j.path, since, res);
    if (!rows) {
      if (Is(rows.error(), kScanCancelled)) return std::unexpected(rows.error());
      log::Printf("WARN seed: cannot read {}: {}", j.path, rows.error().message());
      continue;
    }
    ++res.FilesScanned;
    if (*rows == 0) continue;
    static constexpr const char* kWhat[] = {"rows", "denied events", "auth failures"};
    log::Printf("INFO seed: {} -> {} {}", j.path, *rows, kWhat[static_cast<int>(j.kind)]);
  }
  return {};
}

// ---- the run ----

Status Run(std::stop_token stop, store::DB& mainDB, const config::Config& cfg, int days, bool dryRun, int maxFileMB,
           const ProgressFn& progress, Result& out) {
  out = Result{};
  out.DryRun = dryRun;
  if (days <= 0) days = kDefaultDays;
  const TimePoint now = Now();
  const TimePoint since = AddDays(now, -days);
  log::Printf("INFO seed: scanning logs back to {} ({} days)", FormatLocalDate(since), days);

  auto area = stagingArea::Create();
  if (!area) return FailWrap(area.error(), "create staging dir");
  if (auto s = (*area)->open(); !s) return FailWrap(s.error(), "open staging db");
  store::DB& staging = (*area)->db();
  if (auto s = copyRulesAndWhitelist(mainDB, staging); !s) return FailWrap(s.error(), "copy rules to staging");

  const int64_t limit = static_cast<int64_t>(maxFileMB > 0 ? maxFileMB : kDefaultMaxFileMB) * kMiB;
  if (auto s = stageHistory(stop, staging, mainDB, cfg, since, limit, out, progress); !s) return s;
  if (out.StagedRows == 0) {
    log::Line("INFO seed: no historical log entries in range, nothing to do");
    return {};
  }
  log::Printf("INFO seed: staged {} rows from {} files ({} skipped)", out.StagedRows, out.FilesScanned,
              out.FilesSkipped);

  if (auto s = (*area)->indexForReplay(); !s) return FailWrap(s.error(), "index staging db");
  if (auto s = replayDetection(stop, staging, cfg, since, now, progress); !s) return s;
  auto findings = collectFindings(staging, now);
  if (!findings) return std::unexpected(findings.error());
  out.Findings = std::move(*findings);
  for (const auto& f : out.Findings) ++(f.Action == "statistics_only" ? out.StatisticsOnly : out.Blocked);

  if (dryRun) {
    log::Printf("INFO seed: dry run — would block {} IP(s), {} too old to act on", out.Blocked, out.StatisticsOnly);
    return {};
  }
  if (stopped(stop)) return Fail(kScanCancelled);
  if (progress) {
    Progress p;
    p.Phase = "applying";
    p.Blocked = out.Blocked;
    p.StatisticsOnly = out.StatisticsOnly;
    progress(p);
  }
  auto applied = Apply(mainDB, out.Findings, now);
  if (!applied) return std::unexpected(applied.error());
  out.Blocked = *applied;
  log::Printf("INFO seed: applied {} block(s), tagged origin={}", out.Blocked, kOrigin);
  return {};
}

}  // namespace qv::seed
