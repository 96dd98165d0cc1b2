// A full collection pass into a fresh database over a generated combined-format
// access log (one day, 3,300 addresses). Each run happens in a child process so
// its peak resident memory can be read on its own; compare the figures for the
// three sizes to see that memory does not grow with the file. The second
// argument 0 runs the pass on one thread (no read-ahead), for comparison: the
// pass reads and parses on a second thread while the engine stores, so run it
// on at least two processors (e.g. taskset -c 6,7). A third argument above 0
// commits that many MiB of the file per transaction with no time bound (the
// collector's former form) instead of the default bounds; a fourth above 0
// ends each transaction after that many milliseconds instead of the default
// time. rows_per_commit shows the cadence the engine benchmark below should
// be compared at; peak_wal_MiB is the largest the write-ahead log file grew
// to during the pass, sampled from the parent process.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/genlog.h"
#include "internal/base/timetext.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/collector/parsers.h"
#include "internal/collector/pass.h"
#include "internal/collector/records.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

// Bytes this process has handed to write calls so far (the write-ahead log's
// frames, checkpoints, the database file): unlike the times, the same on a
// busy machine as on a quiet one.
double bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  for (double v = 0; io >> key >> v;) {
    if (key == "wchar:") return v;
  }
  return 0;
}

void BM_CollectPass(benchmark::State& state) {
  const int64_t lines = state.range(0);
  const bool readAhead = state.range(1) != 0;
  const int64_t commitMiB = state.range(2);
  const int64_t commitMs = state.range(3);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-collect-bench-{}", getpid());
  std::filesystem::create_directories(dir / "logs");
  qv::bench::writeCombinedLog((dir / "logs/shop_access.log").string(), lines, 3300);
  long maxRSS = 0;
  double cpu = 0, written = 0;
  int64_t commits = 0, peakWAL = 0;
  for (auto _ : state) {
    std::filesystem::remove(dir / "q.db");
    std::filesystem::remove(dir / "q.db-wal");
    std::filesystem::remove(dir / "q.db-shm");
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::freopen("/dev/null", "w", stdout);
      auto cfg = qv::config::Config::Parse(fmt::format("[collector]\nlog_dir = {}\n", (dir / "logs").string()), "b");
      auto db = qv::store::Open((dir / "q.db").string());
      if (!db || !cfg) _exit(1);
      qv::collector::g_builtinRoots.clear();  // the host's /var/log is not part of the measure
      qv::collector::g_readAhead = readAhead;
      if (commitMiB > 0) {
        qv::collector::g_commitBytes = commitMiB << 20;
        qv::collector::g_commitTime = std::chrono::hours(1);
      }
      if (commitMs > 0) qv::collector::g_commitTime = std::chrono::milliseconds(commitMs);
      static int64_t made = 0;
      qv::collector::g_beforeCommit = [](int) { ++made; };
      double written0 = bytesWritten();
      auto n = qv::collector::Run(**db, *cfg);
      db->reset();
      double out[2] = {static_cast<double>(made), bytesWritten() - written0};
      bool told = write(fds[1], out, sizeof out) == sizeof out;
      _exit(n && *n == lines && told ? 0 : 2);
    }
    close(fds[1]);
    // The -wal's size seen from here, every few milliseconds, while the
    // child runs (stat only: this process holds no connection).
    std::atomic<bool> running{true};
    std::jthread sampler([&] {
      const std::string wal = (dir / "q.db-wal").string();
      while (running) {
        struct stat st{};
        if (::stat(wal.c_str(), &st) == 0) peakWAL = std::max(peakWAL, static_cast<int64_t>(st.st_size));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    double got[2] = {0, 0};
    if (read(fds[0], got, sizeof got) != sizeof got) got[0] = got[1] = 0;
    close(fds[0]);
    commits += static_cast<int64_t>(got[0]);
    written += got[1];
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    running = false;
    sampler.join();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("collection pass failed");
    state.SetIterationTime(secs);
    maxRSS = ru.ru_maxrss;
    cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRSS) / 1024.0;
  // Lines per second of processor time: the figure waiting on the disk does not move.
  state.counters["lines_per_cpu_s"] = static_cast<double>(lines) * static_cast<double>(state.iterations()) / cpu;
  state.counters["written_MiB"] = written / static_cast<double>(state.iterations()) / (1 << 20);
  // The largest the write-ahead log file grew to in any run.
  state.counters["peak_wal_MiB"] = static_cast<double>(peakWAL) / (1 << 20);
  if (commits > 0) {
    state.counters["rows_per_commit"] =
        static_cast<double>(lines) * static_cast<double>(state.iterations()) / static_cast<double>(commits);
  }
  std::filesystem::remove_all(dir);
}

// The storage engine alone: the rows of the same generated log, parsed
// beforehand, stored in transactions of commit_rows rows into the real schema
// (first argument 1) or into the same schema without access_log's four
// indexes (0); with one prepared INSERT per row (second argument 0) or, as the
// collection pass does, one INSERT ... SELECT over each batch of 16,384 rows
// (1). It shows how far the collection pass can get on this machine at all,
// and what the indexes cost. Runs in a child process, like the pass above.
class parsedRows : public qv::store::RowSource {
 public:
  parsedRows(const std::vector<qv::collector::Record>& rows, size_t from, size_t to)
      : rows_(rows), from_(from), to_(to) {}
  size_t Rows() const override { return to_ - from_; }
  void Column(size_t row, int col, qv::store::Cell& out) const override {
    qv::collector::AccessColumn(rows_[from_ + row], col, "apache", tt_, out);
  }

 private:
  const std::vector<qv::collector::Record>& rows_;
  size_t from_, to_;
  mutable qv::LocalTimeText tt_;
};

// Processor seconds (user and system) this process has used so far.
double processorSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Stores the parsed rows; the seconds it took, or a negative number on failure.
double storeRows(qv::store::DB& db, const std::vector<qv::collector::Record>& rows, bool indexes, bool batches,
                 size_t commitRows, size_t checkpointRows);

// Stores the parsed rows into a new database at dbPath and closes it, as a
// collection command does (closing checkpoints what the write-ahead log still
// holds); the seconds it took, or a negative number on failure.
double engineInsert(const std::string& dbPath, const std::vector<qv::collector::Record>& rows, bool indexes,
                    bool batches, size_t commitRows, size_t checkpointRows) {
  auto db = qv::store::Open(dbPath);
  if (!db) return -1;
  double secs = storeRows(**db, rows, indexes, batches, commitRows, checkpointRows);
  auto start = std::chrono::steady_clock::now();
  db->reset();
  double closing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return secs < 0 ? secs : secs + closing;
}

double storeRows(qv::store::DB& db, const std::vector<qv::collector::Record>& rows, bool indexes, bool batches,
                 size_t commitRows, size_t checkpointRows) {
  (void)db.Exec("PRAGMA cache_size = -65536");
  if (!indexes &&
      !db.ExecScript("DROP INDEX idx_access_req_time; DROP INDEX idx_access_ip_time; "
                         "DROP INDEX idx_access_vhost_time; DROP INDEX idx_access_status;")) {
    return -1;
  }
  auto lease = db.Acquire();
  if (!lease) return -1;
  auto ins = (*lease)->Prepare(
      batches ? qv::collector::kAccessInsertSQL
              : "INSERT INTO access_log (vhost, client_ip, req_time, method, path, path_norm, query_string, protocol, "
                "status, bytes_sent, referer, user_agent, source) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'apache')");
  if (!ins) return -1;
  if (checkpointRows > 0) (*lease)->SetAutoCheckpoint(false);
  size_t sinceCheckpoint = 0;
  constexpr size_t kBatch = 16'384;
  qv::LocalTimeText tt;
  auto start = std::chrono::steady_clock::now();
  for (size_t from = 0; from < rows.size(); from += commitRows) {
    size_t to = std::min(rows.size(), from + commitRows);
    if (!(*lease)->Exec("BEGIN")) return -1;
    if (batches) {
      for (size_t b = from; b < to; b += kBatch) {
        parsedRows src(rows, b, std::min(to, b + kBatch));
        ins->Reset();
        ins->BindRows(1, &src);
        if (!ins->Exec()) return -1;
      }
    } else {
      for (size_t i = from; i < to; ++i) {
        const auto& r = rows[i];
        ins->Reset();
        ins->BindText(1, r.Vhost);
        ins->BindText(2, r.ClientIP);
        ins->BindText(3, tt.Of(r.ReqTime));
        ins->BindText(4, r.Method);
        ins->BindText(5, r.Path);
        ins->BindText(6, r.PathNorm);
        ins->BindText(7, r.QueryString);
        ins->BindText(8, r.Protocol);
        ins->BindInt(9, r.Status);
        ins->BindInt(10, r.BytesSent);
        ins->BindText(11, r.Referer);
        ins->BindText(12, r.UserAgent);
        if (!ins->Exec()) return -1;
      }
    }
    if (!(*lease)->Exec("COMMIT")) return -1;
    sinceCheckpoint += to - from;
    if (checkpointRows > 0 && sinceCheckpoint >= checkpointRows) {
      if (!(*lease)->ExecScript("PRAGMA wal_checkpoint(PASSIVE)")) return -1;
      sinceCheckpoint = 0;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EngineInsert(benchmark::State& state) {
  constexpr int64_t kLines = 1'000'000;
  const bool indexes = state.range(0) != 0, batches = state.range(1) != 0;
  const auto commitRows = static_cast<size_t>(state.range(2));
  const auto checkpointRows = static_cast<size_t>(state.range(3));
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-engine-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string logPath = (dir / "access.log").string();
  qv::bench::writeCombinedLog(logPath, kLines, 3300);
  double cpu = 0, parseCPU = 0, written = 0;
  for (auto _ : state) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / fmt::format("e.db{}", suffix));
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::vector<qv::collector::Record> rows;
      rows.reserve(kLines);
      std::ifstream in(logPath);
      for (std::string line; std::getline(in, line);) {
        qv::collector::Record r;
        if (qv::collector::ParseLine(line, "shop", r)) rows.push_back(std::move(r));
      }
      double cpu0 = processorSeconds(), written0 = bytesWritten();
      double out[4] = {engineInsert((dir / "e.db").string(), rows, indexes, batches, commitRows, checkpointRows), 0,
                       cpu0, 0};
      out[1] = processorSeconds() - cpu0;
      out[3] = bytesWritten() - written0;
      _exit(write(fds[1], out, sizeof out) == sizeof out && out[0] > 0 ? 0 : 2);
    }
    close(fds[1]);
    double got[4] = {-1, 0, 0, 0};
    if (read(fds[0], got, sizeof got) != sizeof got) got[0] = -1;
    close(fds[0]);
    const double secs = got[0];
    cpu += got[1];
    parseCPU += got[2];
    written += got[3];
    int status = 0;
    waitpid(pid, &status, 0);
    if (secs <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("engine insert failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // Rows per second of processor time: on a shared machine, the steadier figure.
  state.counters["rows_per_cpu_s"] = static_cast<double>(kLines) * static_cast<double>(state.iterations()) / cpu;
  // The same with the reading and parsing beforehand, to set beside the
  // collection pass's processor figure (which includes them).
  state.counters["rows_per_cpu_s_parse_incl"] =
      static_cast<double>(kLines) * static_cast<double>(state.iterations()) / (cpu + parseCPU);
  state.counters["written_MiB"] = written / static_cast<double>(state.iterations()) / (1 << 20);
  std::filesystem::remove_all(dir);
}

// commit_rows 250,000 holds the writer for seconds at a time. 21,400 rows is
// one 4 MiB read of the generated log, what a collection transaction took
// when it ended at the first batch read after 200 ms and what it still takes
// at least; 45,000 and 64,000 rows are what it takes in its 0.5 s on a busy
// and on a quiet machine (BM_CollectPass's rows_per_commit says which), and
// 342,400 rows are the 64 MiB of log between two of its checkpoints
// (checkpoint_rows 0: the engine's own automatic checkpoints after each
// commit). Those rows are the ceiling at the cadence collection commits at.
BENCHMARK(BM_EngineInsert)
    ->ArgsProduct({{0, 1}, {0, 1}, {250'000}, {0}})
    ->Args({1, 1, 21'400, 0})
    ->Args({1, 1, 21'400, 342'400})
    ->Args({1, 1, 45'000, 0})
    ->Args({1, 1, 45'000, 342'400})
    ->Args({1, 1, 64'000, 342'400})
    ->ArgNames({"indexes", "batches", "commit_rows", "checkpoint_rows"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CollectPass)
    ->Args({250'000, 1, 0, 0})
    ->Args({1'000'000, 1, 0, 0})
    ->Args({3'000'000, 1, 0, 0})
    ->Args({1'000'000, 0, 0, 0})
    ->Args({1'000'000, 1, 4, 0})
    ->Args({1'000'000, 1, 16, 0})
    ->Args({1'000'000, 1, 64, 0})
    ->Args({1'000'000, 1, 0, 200})
    ->Args({1'000'000, 1, 0, 400})
    ->Args({1'000'000, 1, 0, 800})
    ->ArgNames({"lines", "read_ahead", "commit_mib", "commit_ms"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
