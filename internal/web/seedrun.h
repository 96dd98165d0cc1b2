// The console's historical-scan runner (package internal): one scan at a time
// on a background task, its live progress and its last outcome, in memory.
//
// Ownership: the router's context owns the runner and destroys it before the
// database handles the scan writes to are closed. The destructor cancels a
// running scan and waits for its task, so no scan outlives the console. Every
// field sits behind one lock; no database work runs while it is held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/seed/seed.h"

namespace qv::web {

class SeedRunner {
 public:
  // One scan: the stop token, the dry-run flag, the progress callback and the
  // result to fill.
  using Scan = std::function<Status(std::stop_token, bool dryRun, const seed::ProgressFn&, seed::Result&)>;

  // afterBlocks runs on the scan's task, outside the lock, after an applying
  // scan that wrote at least one block (the firewall sync).
  SeedRunner(Scan scan, std::function<void()> afterBlocks);
  ~SeedRunner();
  SeedRunner(const SeedRunner&) = delete;
  SeedRunner& operator=(const SeedRunner&) = delete;

  // Starts a scan unless one runs (or the runner is closing); false then.
  bool Start(bool dryRun);
  // Asks the running scan to stop; false when none runs.
  bool Cancel();
  // The console is stopping: no scan starts any more and a running one is
  // cancelled (its task is joined by the destructor).
  void Close();
  // Runs fn while no scan runs, keeping any from starting until fn returns;
  // false, without running fn, when a scan runs.
  bool WhileIdle(const std::function<void()>& fn);

  struct State {
    bool running = false;
    std::optional<TimePoint> started;  // none before the first scan
    seed::Progress progress;
    std::shared_ptr<const seed::Result> result;  // the last successful scan's
    std::string err;
    bool stopped = false;  // the last scan was cancelled
  };
  State Snapshot() const;

  // The finished preview, or null while a scan runs or when the last result
  // is not a dry run.
  std::shared_ptr<const seed::Result> Preview() const;
  // The stored result becomes an applied one with `inserted` blocks.
  void MarkApplied(int inserted);

 private:
  void task(std::stop_token stop, bool dryRun);

  Scan scan_;
  std::function<void()> afterBlocks_;
  std::mutex idle_;                      // held by Start and by WhileIdle's fn
  mutable std::mutex mu_;
  bool running_ = false;                 // guarded by mu_
  std::optional<TimePoint> started_;     // guarded by mu_
  std::optional<TimePoint> finished_;    // guarded by mu_
  seed::Progress progress_;              // guarded by mu_
  std::shared_ptr<const seed::Result> result_;  // guarded by mu_; replaced whole, never changed in place
  std::string err_;                      // guarded by mu_
  std::optional<std::stop_source> cancel_;  // guarded by mu_; set while a scan runs
  bool stopped_ = false;                 // guarded by mu_
  bool closing_ = false;                 // guarded by mu_
  std::jthread thread_;                  // the last scan's task; only Start and the destructor touch it
};

struct HandlerContext;

// The runner of a console over its writable handle and configuration; scan
// null: the real historical scan (30 days, 512 MB a file). After an applying
// scan that blocked anything it syncs the firewall.
std::shared_ptr<SeedRunner> newSeedRunner(const HandlerContext* hc, decltype(Env::seedScan) scan = nullptr);

}  // namespace qv::web
