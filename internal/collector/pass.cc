#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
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
  std::function<size_t(std::span<const std::string_view> lines, std::vector<Rec>& out, int64_t& unparsable)> parse;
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

// One piece of a file as the reading thread hands it to the writer: the
// records of up to kSliceLines lines of one batch read.
template <typename Rec>
struct parsedSlice {
  std::vector<Rec> recs;   // records recs[0..n); their buffers are reused by later slices
  size_t n = 0;
  int64_t unparsable = 0;  // lines of this slice the parser refused (where counted)
  int64_t offset = 0;      // file offset just past the slice's last line feed
  bool more = true;        // false: the last slice, no further complete line
  int64_t overlong = 0;    // lines the reader skipped as too long, up to here
  std::optional<Error> err;  // the read failed here: nothing more follows
};

// Reads and parses a file's batches on a thread of its own, ahead of the
// writer, so the file is read and parsed while the database stores what came
// before (without g_readAhead, each slice is made when it is asked for). A
// batch read is handed over in slices of at most kSliceLines lines, and at
// most kSlices slices exist (one being stored, the next being parsed or
// waiting): memory stays at a few thousand records, and storing a slice takes
// longer than parsing one, so a deeper queue would only hold more. Slices
// come out in file order; the last one has more == false or an error.
// Destroying the pipe stops the thread and waits for it; the reader and the
// sink must outlive the pipe.
template <typename Rec>
class slicePipe {
 public:
  static constexpr size_t kSlices = 2;
  static constexpr size_t kSliceLines = 4096;
  using Slice = parsedSlice<Rec>;

  slicePipe(LineReader& reader, const Sink<Rec>& sink) : reader_(reader), sink_(sink) {
    for (size_t i = 0; i < kSlices; ++i) free_.push_back(std::make_unique<Slice>());
    if (g_readAhead) thread_ = std::jthread([this](std::stop_token stop) { produce(stop); });
  }

  // The next slice in file order; give it back with Recycle once stored.
  // Must not be called again after the last slice.
  std::unique_ptr<Slice> Next() {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      fill(*b);
      return b;
    }
    cv_.wait(lock, [&] { return !full_.empty(); });
    auto b = std::move(full_.front());
    full_.pop_front();
    return b;
  }

  void Recycle(std::unique_ptr<Slice> b) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(b));
    }
    cv_.notify_all();
  }

 private:
  // The next slice of the current batch, reading the next batch when the
  // current one is used up.
  void fill(Slice& b) {
    b.n = 0;
    b.unparsable = 0;
    b.err.reset();
    if (next_ == lines_.size()) {
      auto more = reader_.Next(lines_);
      next_ = 0;
      if (!more) {
        lines_.clear();
        b.err = more.error();
        b.more = false;
        return;
      }
      more_ = *more;
    }
    size_t take = std::min(kSliceLines, lines_.size() - next_);
    b.n = sink_.parse(std::span<const std::string_view>(lines_).subspan(next_, take), b.recs, b.unparsable);
    next_ += take;
    const bool batchEnd = next_ == lines_.size();
    b.more = !batchEnd || more_;
    // The last slice of a batch also covers the overlong lines the reader
    // skipped after its last line.
    b.offset = batchEnd ? reader_.Offset() : reader_.OffsetAfter(lines_[next_ - 1]);
    b.overlong = reader_.Overlong();
  }

  void produce(std::stop_token stop) {
    for (bool last = false; !last;) {
      std::unique_ptr<Slice> b;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return !free_.empty(); })) return;
        b = std::move(free_.back());
        free_.pop_back();
      }
      fill(*b);
      last = !b->more;
      {
        std::lock_guard lock(mu_);
        full_.push_back(std::move(b));
      }
      cv_.notify_all();
    }
  }

  LineReader& reader_;
  const Sink<Rec>& sink_;
  std::vector<std::string_view> lines_;  // the batch being sliced: views into the reader's buffer
  size_t next_ = 0;                      // its first line not yet parsed
  bool more_ = true;                     // what the reader said of it
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Slice>> free_;
  std::deque<std::unique_ptr<Slice>> full_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Reads a file's new lines from its stored offset, a bounded batch at a time,
// into transactions bounded by g_commitTime and g_commitBytes (see pass.h): the rows,
// the file's virtual hosts and its new offset are committed together, and only
// while the stored offset is still the one the transaction began from (a pass
// in another process that got there first has stored those lines already).
// What follows is read and parsed on a second thread while this one stores;
// memory stays bounded by one batch read and two slices of records however
// large the unread part is. The commits do not ask for checkpoints: the
// write-ahead log is checkpointed when it reaches the store's ceiling (see
// store::DB) rather than after every commit, since a checkpoint writes back
// every index page the commits since the last one touched, and with short
// transactions that would be most of the indexes each time. Between two
// transactions of a long read the writer is left to other processes a while
// (store::WriterTurns): committing back to back would keep them waiting.
template <typename Rec>
Status ingest(store::DB& db, const std::string& path, const Sink<Rec>& sink, FileResult& res) {
  res = FileResult{};
  auto st = statFile(path);
  if (!st) return std::unexpected(st.error());
  res.inode = st->inode;

  std::optional<offsetRow> row;
  {
    auto lease = db.Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto found = getOffsetRow(**lease, st->inode);
    if (!found) return std::unexpected(found.error());
    row = std::move(*found);
  }
  const int64_t stored = row ? row->offset : 0;
  // A file that changed, or that comes back after a pass that did not meet
  // it, may be a new file that took a deleted one's inode number.
  bool newFile = false;
  if (row && (st->size != stored || row->away)) {
    auto same = sameFile(path, *st, row->mark);
    if (!same) return std::unexpected(same.error());
    newFile = !*same;
  }
  int64_t start = stored;
  if (newFile) {
    start = 0;
  } else if (st->size < stored) {
    log::Printf("WARN file truncated, restart from 0: {}", path);
    start = 0;
  }
  if (st->size == start) return {};
  if (newFile) {
    log::Printf("INFO [collector] {} is a new file under the inode number of one read before; reading it from the start",
                path);
  }
  auto mark = markOf(path, *st);
  if (!mark) return std::unexpected(mark.error());

  auto reader = LineReader::Open(path, start);
  if (!reader) return std::unexpected(reader.error());

  int64_t expected = stored;     // the stored offset a transaction must find
  int64_t txStart = start;       // file offset where the open transaction began
  auto txBegun = std::chrono::steady_clock::now();  // and when
  int64_t pendingRows = 0;       // rows of the open transaction
  int64_t overlong = 0;          // lines skipped as too long, up to the last slice taken
  slicePipe<Rec> pipe(*reader, sink);
  std::optional<store::Tx> tx;   // after the pipe: a failed transaction rolls back before the thread is joined
  std::optional<store::NoAutoCheckpoint> manual;  // after tx: ends before it
  std::optional<store::Stmt> ins;
  TimeText tt;
  store::WriterTurns turns;
  int commits = 0;
  for (bool first = true;; first = false) {
    auto slice = pipe.Next();
    if (slice->err) return std::unexpected(*slice->err);
    const bool more = slice->more;
    res.unparsable += slice->unparsable;
    overlong = slice->overlong;
    // A read that found no complete line still saves the unchanged offset
    // once, which refreshes the file's row.
    if (!more && !first && !tx) break;
    std::span<const Rec> recs(slice->recs.data(), slice->n);

    if (!tx) {
      auto begun = db.Begin();
      if (!begun) return std::unexpected(begun.error());
      tx.emplace(std::move(*begun));
      txBegun = std::chrono::steady_clock::now();
      manual.emplace(tx->conn());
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
    if (!recs.empty()) {
      BatchRows<Rec> rows(sink, recs, tt);
      ins->Reset();
      ins->BindRows(1, &rows);
      if (auto s = ins->Exec(); !s) return std::unexpected(s.error());
    }
    pendingRows += static_cast<int64_t>(recs.size());
    if (auto s = sink.after(tx->conn(), recs); !s) return std::unexpected(s.error());
    const int64_t offset = slice->offset;
    pipe.Recycle(std::move(slice));

    const int64_t taken = offset - txStart;
    if (more && taken < g_commitBytes &&
        (taken < g_commitMinBytes || std::chrono::steady_clock::now() - txBegun < g_commitTime)) {
      continue;
    }
    ins.reset();
    if (auto s = saveOffset(tx->conn(), st->inode, path, offset, *mark); !s) return std::unexpected(s.error());
    if (g_beforeCommit) g_beforeCommit(commits);
    if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
    manual.reset();
    tx.reset();
    ++commits;
    res.rows += pendingRows;
    pendingRows = 0;
    expected = txStart = offset;
    if (!more) break;
    turns.Between();
  }
  if (sink.countOverlong) res.unparsable += overlong;
  return {};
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

Status processFile(store::DB& db, const std::string& path, const logFlavor& flavor, FileResult& out) {
  std::string fallback = VhostFromFilename(BaseName(path), "default");
  std::optional<W3CLogParser> w3c;  // lives for this read only
  Sink<Record> sink;
  sink.parse = [&](std::span<const std::string_view> lines, std::vector<Record>& out, int64_t& unparsable) {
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
  return ingest(db, path, sink, out);
}

Status processErrorFile(store::DB& db, const std::string& path, const std::vector<std::string>& codes,
                        const logFlavor& flavor, FileResult& out) {
  std::string fallback = ErrorVhostFromFilename(BaseName(path), "default");
  Sink<DeniedRecord> sink;
  sink.parse = [&](std::span<const std::string_view> lines, std::vector<DeniedRecord>& out, int64_t&) {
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
      "INSERT OR FAIL INTO denied_log (vhost, client_ip, req_time, module, err_code, detail, source) "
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
  return ingest(db, path, sink, out);
}

Status processAuthFile(store::DB& db, const std::string& path, FileResult& out) {
  TimePoint now = Now();  // places stamps that carry no year
  Sink<AuthFailRecord> sink;
  sink.parse = [&](std::span<const std::string_view> lines, std::vector<AuthFailRecord>& out, int64_t&) {
    size_t n = 0;
    for (std::string_view line : lines) {
      if (ParseAuthLine(line, now, slot(out, n))) ++n;
    }
    return n;
  };
  sink.insertSQL =
      "INSERT OR FAIL INTO auth_fail_log (client_ip, req_time, user, method, detail, source) "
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
  return ingest(db, path, sink, out);
}

// ---- the pass ----

namespace {

// A failed file: logged, listed as failed unless it is gone, remembered when
// unreadable, and its offset kept when its identity was established.
void noteFailure(const std::string& path, const Error& err, int64_t inode, PassState& pass) {
  log::Printf("ERROR cannot process {}: {}", path, err.message());
  if (!Is(err, kFileGone)) pass.failed.push_back(path);
  if (Is(err, kPermissionDenied)) pass.unreadable.push_back(path);
  if (inode != 0) pass.present.push_back(inode);
}

void runSource(store::DB& db, const logFlavor& flavor, const std::string& dir, const std::vector<std::string>& globs,
               const std::vector<std::string>& errorGlobs, const std::vector<std::string>& codes, PassState& pass) {
  auto files = DiscoverFiles(dir, globs);
  if (files.empty()) log::Printf("WARN no {} log files found under {}", flavor.name, dir);
  // A file that fails part-way keeps the rows committed before the failure:
  // they are counted either way.
  for (const auto& path : files) {
    FileResult r;
    auto s = processFile(db, path, flavor, r);
    pass.accessRows += r.rows;
    if (!s) {
      noteFailure(path, s.error(), r.inode, pass);
      continue;
    }
    pass.present.push_back(r.inode);
    pass.ingested.push_back(r.inode);
    if (r.rows > 0 || r.unparsable > 0) log::Printf("INFO {}: +{} rows ({} unparsable)", path, r.rows, r.unparsable);
  }
  for (const auto& path : DiscoverFiles(dir, errorGlobs)) {
    FileResult r;
    auto s = processErrorFile(db, path, codes, flavor, r);
    pass.deniedRows += r.rows;
    if (!s) {
      noteFailure(path, s.error(), r.inode, pass);
      continue;
    }
    pass.present.push_back(r.inode);
    if (r.rows > 0) log::Printf("INFO {}: +{} denied events", path, r.rows);
  }
}

}  // namespace

Result<int64_t> Run(store::DB& db, const config::Config& cfg, std::vector<std::string>* failed) {
  std::lock_guard passLock(g_passMu);
  if (failed) failed->clear();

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
  if (failed) *failed = pass.failed;

  if (auto s = pruneStates(db, pass.present); !s) {
    return std::unexpected(s.error());
  }
  runWebDiscovery(db, cfg, pass);
  log::Printf("INFO collect done: {} rows inserted, {} denied events, {} auth failures", pass.accessRows,
              pass.deniedRows, pass.authRows);
  return pass.accessRows + pass.deniedRows + pass.authRows;
}

}  // namespace qv::collector
