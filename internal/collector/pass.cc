#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/collector/collect.h"
#include "internal/collector/parsers.h"
#include "internal/collector/pass.h"
#include "internal/standing/standing.h"

namespace qv::collector {

namespace {

// One pass at a time in this process; see Run.
std::mutex g_passMu;

using TimeText = LocalTimeText;

// How one kind of log file becomes rows of its table.
template <typename Rec>
struct Sink {
  // Parses a batch into out[0..n), reusing the records' buffers from batch to
  // batch, and returns n; counts refused lines where the file kind counts them.
  std::function<size_t(const std::vector<std::string_view>& lines, std::vector<Rec>& out, int64_t& unparsable)> parse;
  // One INSERT ... SELECT over qv_rows(?): a whole batch in one statement.
  const char* insertSQL;
  // Column col of the row made from r.
  std::function<void(const Rec& r, int col, store::Cell& out, TimeText& tt)> column;
  // Further writes in the same transaction (virtual-host sources).
  std::function<Status(store::Conn& c, std::span<const Rec> recs)> after;
  bool countOverlong;
};

// A parsed batch as the rows qv_rows(?) gives to the insert.
template <typename Rec>
class BatchRows : public store::RowSource {
 public:
  BatchRows(const Sink<Rec>& sink, std::span<const Rec> recs, TimeText& tt) : sink_(sink), recs_(recs), tt_(tt) {}
  size_t Rows() const override { return recs_.size(); }
  void Column(size_t row, int col, store::Cell& out) const override { sink_.column(recs_[row], col, out, tt_); }

 private:
  const Sink<Rec>& sink_;
  std::span<const Rec> recs_;
  TimeText& tt_;
};

// Reads a file's new lines from its stored offset, a bounded batch at a time,
// into transactions that each take up to commitBytes of the file: the rows,
// the file's virtual hosts and its new offset are committed together, and only
// while the stored offset is still the one the transaction began from (a pass
// in another process that got there first has stored those lines already).
// Memory stays bounded by one batch however large the unread part is.
template <typename Rec>
Result<FileResult> ingest(store::DB& db, const std::string& path, const Sink<Rec>& sink, int64_t* inodeOut) {
  *inodeOut = 0;
  auto st = statFile(path);
  if (!st) return std::unexpected(st.error());
  *inodeOut = st->inode;
  FileResult res{st->inode};

  int64_t stored;
  {
    auto lease = db.Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto off = getOffset(**lease, st->inode);
    if (!off) return std::unexpected(off.error());
    stored = *off;
  }
  int64_t start = stored;
  if (st->size < stored) {
    log::Printf("WARN file truncated, restart from 0: {}", path);
    start = 0;
  }
  if (st->size == start) return res;

  auto reader = LineReader::Open(path, start);
  if (!reader) return std::unexpected(reader.error());

  int64_t expected = stored;     // the stored offset a transaction must find
  int64_t txStart = start;       // file offset where the open transaction began
  int64_t pendingRows = 0;       // rows of the open transaction
  std::optional<store::Tx> tx;
  std::optional<store::Stmt> ins;
  std::vector<std::string_view> lines;
  std::vector<Rec> recs;
  TimeText tt;
  int commits = 0;
  for (bool first = true;; first = false) {
    auto more = reader->Next(lines);
    if (!more) return std::unexpected(more.error());
    // A read that found no complete line still saves the unchanged offset
    // once, which refreshes the file's row.
    if (!*more && !first && !tx) break;
    size_t n = sink.parse(lines, recs, res.unparsable);
    std::span<const Rec> batchRecs(recs.data(), n);

    if (!tx) {
      auto begun = db.Begin();
      if (!begun) return std::unexpected(begun.error());
      tx.emplace(std::move(*begun));
      auto now = getOffset(tx->conn(), st->inode);
      if (!now) return std::unexpected(now.error());
      if (*now != expected) {
        log::Printf("INFO [collector] {} was read by another pass meanwhile; leaving it to that pass", path);
        break;
      }
      auto prepared = (*tx)->Prepare(sink.insertSQL);
      if (!prepared) return std::unexpected(prepared.error());
      ins.emplace(std::move(*prepared));
    }
    if (n > 0) {
      BatchRows<Rec> rows(sink, batchRecs, tt);
      ins->Reset();
      ins->BindRows(1, &rows);
      if (auto s = ins->Exec(); !s) return std::unexpected(s.error());
    }
    pendingRows += static_cast<int64_t>(n);
    if (auto s = sink.after(tx->conn(), batchRecs); !s) return std::unexpected(s.error());

    if (*more && reader->Offset() - txStart < g_commitBytes) continue;
    ins.reset();
    if (auto s = saveOffset(tx->conn(), st->inode, path, reader->Offset()); !s) return std::unexpected(s.error());
    if (g_beforeCommit) g_beforeCommit(commits);
    if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
    tx.reset();
    ++commits;
    res.rows += pendingRows;
    pendingRows = 0;
    expected = txStart = reader->Offset();
    if (!*more) break;
  }
  if (sink.countOverlong) res.unparsable += reader->Overlong();
  return res;
}

// The next record of out to parse into, reusing an earlier batch's buffers.
template <typename Rec>
Rec& slot(std::vector<Rec>& out, size_t n) {
  if (n == out.size()) out.emplace_back();
  return out[n];
}

}  // namespace

const logFlavor& apacheFlavor() {
  static const logFlavor f{"apache", ParseLine, ParseErrorLine};
  return f;
}

const logFlavor& nginxFlavor() {
  static const logFlavor f{"nginx", ParseNginxLine, ParseNginxErrorLine};
  return f;
}

// ---- the three file kinds ----

void AccessColumn(const Record& r, int col, std::string_view source, LocalTimeText& tt, store::Cell& out) {
  switch (col) {
    case 0: return out.Text(r.Vhost);
    case 1: return out.Text(r.ClientIP);
    case 2: return out.TextCopy(tt.Of(r.ReqTime));
    case 3: return out.Text(r.Method);
    case 4: return out.Text(r.Path);
    case 5: return out.Text(r.PathNorm);
    case 6: return out.Text(r.QueryString);
    case 7: return out.Text(r.Protocol);
    case 8: return out.Int(r.Status);
    case 9: return out.Int(r.BytesSent);
    case 10: return out.Text(r.Referer);
    case 11: return out.Text(r.UserAgent);
    case 12: return out.Text(source);
  }
}

Result<FileResult> processFile(store::DB& db, const std::string& path, const logFlavor& flavor, int64_t* inodeOut) {
  std::string fallback = VhostFromFilename(BaseName(path), "default");
  std::optional<W3CLogParser> w3c;  // lives for this read only
  Sink<Record> sink;
  sink.parse = [&](const std::vector<std::string_view>& lines, std::vector<Record>& out, int64_t& unparsable) {
    size_t n = 0;
    for (std::string_view line : lines) {
      std::string_view trimmed = TrimSpace(line);
      if (trimmed.empty()) continue;
      if (trimmed.starts_with("#Fields:")) {
        w3c.emplace(trimmed);
        continue;
      }
      if (trimmed.front() == '#') continue;
      Record& r = slot(out, n);
      bool ok = w3c ? w3c->Parse(line, fallback, r) : flavor.parseLine(line, fallback, r);
      if (ok) ++n;
      else ++unparsable;
    }
    return n;
  };
  sink.insertSQL = kAccessInsertSQL;
  sink.column = [&](const Record& r, int col, store::Cell& out, TimeText& tt) {
    AccessColumn(r, col, flavor.name, tt, out);
  };
  sink.after = [&](store::Conn& c, std::span<const Record> recs) { return recordVhostSources(c, recs, flavor.name); };
  sink.countOverlong = true;
  return ingest(db, path, sink, inodeOut);
}

Result<FileResult> processErrorFile(store::DB& db, const std::string& path, const std::vector<std::string>& codes,
                                    const logFlavor& flavor, int64_t* inodeOut) {
  std::string fallback = ErrorVhostFromFilename(BaseName(path), "default");
  Sink<DeniedRecord> sink;
  sink.parse = [&](const std::vector<std::string_view>& lines, std::vector<DeniedRecord>& out, int64_t&) {
    size_t n = 0;
    for (std::string_view line : lines) {
      DeniedRecord& r = slot(out, n);
      if (!flavor.parseError(line, fallback, r)) continue;
      if (std::find(codes.begin(), codes.end(), r.ErrCode) == codes.end()) continue;
      ++n;
    }
    return n;
  };
  sink.insertSQL =
      "INSERT INTO denied_log (vhost, client_ip, req_time, module, err_code, detail, source) "
      "SELECT c0, c1, c2, c3, c4, c5, c6 FROM qv_rows(?)";
  sink.column = [&](const DeniedRecord& r, int col, store::Cell& out, TimeText& tt) {
    switch (col) {
      case 0: return out.Text(r.Vhost);
      case 1: return out.Text(r.ClientIP);
      case 2: return out.TextCopy(tt.Of(r.ReqTime));
      case 3: return out.Text(r.Module);
      case 4: return out.Text(r.ErrCode);
      case 5: return out.Text(r.Detail);
      case 6: return out.Text(flavor.name);
    }
  };
  sink.after = [&](store::Conn& c, std::span<const DeniedRecord> recs) {
    return recordDeniedVhostSources(c, recs, flavor.name);
  };
  sink.countOverlong = false;
  return ingest(db, path, sink, inodeOut);
}

Result<FileResult> processAuthFile(store::DB& db, const std::string& path, int64_t* inodeOut) {
  TimePoint now = Now();  // places stamps that carry no year
  Sink<AuthFailRecord> sink;
  sink.parse = [&](const std::vector<std::string_view>& lines, std::vector<AuthFailRecord>& out, int64_t&) {
    size_t n = 0;
    for (std::string_view line : lines) {
      if (ParseAuthLine(line, now, slot(out, n))) ++n;
    }
    return n;
  };
  sink.insertSQL =
      "INSERT INTO auth_fail_log (client_ip, req_time, user, method, detail, source) "
      "SELECT c0, c1, c2, c3, c4, c5 FROM qv_rows(?)";
  sink.column = [&](const AuthFailRecord& r, int col, store::Cell& out, TimeText& tt) {
    switch (col) {
      case 0: return out.Text(r.ClientIP);
      case 1: return out.TextCopy(tt.Of(r.ReqTime));
      case 2: return out.Text(r.User);
      case 3: return out.Text(r.Method);
      case 4: return out.Text(r.Detail);
      case 5: return out.Text(r.Source);
    }
  };
  sink.after = [](store::Conn&, std::span<const AuthFailRecord>) -> Status { return {}; };
  sink.countOverlong = false;
  return ingest(db, path, sink, inodeOut);
}

// ---- the pass ----

namespace {

// A failed file: logged, remembered when unreadable, and its offset kept
// when its identity was established.
void noteFailure(const std::string& path, const Error& err, int64_t inode, PassState& pass) {
  log::Printf("ERROR cannot process {}: {}", path, err.message());
  if (Is(err, kPermissionDenied)) pass.unreadable.push_back(path);
  if (inode != 0) pass.present.push_back(inode);
}

void runSource(store::DB& db, const logFlavor& flavor, const std::string& dir, const std::vector<std::string>& globs,
               const std::vector<std::string>& errorGlobs, const std::vector<std::string>& codes, PassState& pass) {
  auto files = DiscoverFiles(dir, globs);
  if (files.empty()) log::Printf("WARN no {} log files found under {}", flavor.name, dir);
  for (const auto& path : files) {
    int64_t inode = 0;
    auto r = processFile(db, path, flavor, &inode);
    if (!r) {
      noteFailure(path, r.error(), inode, pass);
      continue;
    }
    pass.present.push_back(r->inode);
    pass.ingested.push_back(r->inode);
    pass.accessRows += r->rows;
    if (r->rows > 0 || r->unparsable > 0) log::Printf("INFO {}: +{} rows ({} unparsable)", path, r->rows, r->unparsable);
  }
  for (const auto& path : DiscoverFiles(dir, errorGlobs)) {
    int64_t inode = 0;
    auto r = processErrorFile(db, path, codes, flavor, &inode);
    if (!r) {
      noteFailure(path, r.error(), inode, pass);
      continue;
    }
    pass.present.push_back(r->inode);
    pass.deniedRows += r->rows;
    if (r->rows > 0) log::Printf("INFO {}: +{} denied events", path, r->rows);
  }
}

}  // namespace

Result<int64_t> Run(store::DB& db, const config::Config& cfg) {
  std::lock_guard passLock(g_passMu);

  ScanState scan = ScanningState(cfg);
  standing::Set(standing::kCollectingOff, scan.warningID, scan.args);
  if (scan.off) {
    log::Line("INFO [collector] collection is switched off; nothing is being read this pass");
    return 0;
  }

  // A page cache that holds the log tables' index pages a transaction keeps
  // returning to; the default is small enough that they are written out and
  // read back many times over.
  (void)db.Exec("PRAGMA cache_size = -65536");

  PassState pass;
  auto get = [&](const char* key, const char* def) { return cfg.Get("collector", key, def); };
  runSource(db, apacheFlavor(), get("log_dir", "/var/log/apache2"),
            splitGlobs(get("log_globs", "*access.log,*access.log.1")),
            splitGlobs(get("error_log_globs", "*error.log,*error.log.1")),
            splitGlobs(get("error_capture_codes", "AH01630")), pass);
  std::string nginxDir = Trimmed(get("nginx_log_dir", ""));
  if (!nginxDir.empty()) {
    runSource(db, nginxFlavor(), nginxDir, splitGlobs(get("nginx_log_globs", "*access.log,*access.log.1")),
              splitGlobs(get("nginx_error_globs", "*error.log,*error.log.1")),
              splitGlobs(get("nginx_error_capture_codes", "NGX_FORBIDDEN,NGX_AUTH_FAIL")), pass);
  }

  runScannedRoots(db, cfg, pass);
  applyUnreadable(pass.unreadable);

  if (auto s = pruneStates(db, pass.present); !s) {
    return std::unexpected(s.error());
  }
  runWebDiscovery(db, cfg, pass);
  log::Printf("INFO collect done: {} rows inserted, {} denied events, {} auth failures", pass.accessRows,
              pass.deniedRows, pass.authRows);
  return pass.accessRows + pass.deniedRows + pass.authRows;
}

}  // namespace qv::collector
