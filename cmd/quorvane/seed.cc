// seed: the historical scan from the command line, its report, and -clear.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/log.h"
#include "internal/blocker/blocker.h"
#include "internal/seed/seed.h"

namespace qv::quorvane {

namespace {

// Flag values beyond any real log history or file are taken as these.
constexpr int64_t kMaxDays = 36500;
constexpr int64_t kMaxFileMB = int64_t{1} << 30;

// The firewall sync after the scan changed blocks; its failure only warns.
Status syncFirewallAfterSeed(Invocation& inv) { return blocker::SyncFirewall(*inv.db, *inv.cfg); }

// Turns SIGINT and SIGTERM into a stop request for as long as it lives, so
// either ends the scan the same way: nothing written, the staging folder
// removed. The signals are blocked in this thread (and so in every thread
// started meanwhile) and taken by a watcher thread, so nothing runs in
// signal context.
class interruptStop {
 public:
  interruptStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    watcher_ = std::jthread([this, set](std::stop_token self) {
      const timespec tick{0, 100'000'000};
      while (!self.stop_requested()) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) src_.request_stop();
      }
    });
  }
  ~interruptStop() {
    watcher_.request_stop();
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  interruptStop(const interruptStop&) = delete;
  interruptStop& operator=(const interruptStop&) = delete;

  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
  sigset_t old_{};
  std::jthread watcher_;
};

std::string_view shownAction(std::string_view action) {
  if (action == "block") return "block";
  if (action == "block_short") return "block (short lease, aging evidence)";
  if (action == "statistics_only") return "not blocked (too old to act on)";
  return "";
}

// The scan's report on standard output (not through the logger).
void printSeedReport(const seed::Result& r) {
  std::string out = fmt::format("\nScanned {} file(s), {} line(s)", r.FilesScanned, r.LinesParsed);
  if (r.FilesSkipped > 0) out += fmt::format(", skipped {}", r.FilesSkipped);
  out += "\n";
  for (const auto& t : r.Truncated) out += fmt::format("  ! {}\n", t);
  if (r.Findings.empty()) {
    out += "No attackers found in the scanned history.\n";
  } else {
    out += fmt::format("\n{:<40} {:<6} {:<8} {:>5}  {}\n", "IP", "RULE", "SEVERITY", "AGE", "ACTION");
    for (const auto& f : r.Findings) {
      out += fmt::format("{:<40} {:<6} {:<8} {:>4}d  {}\n", f.IP, f.RuleCode, f.Severity, f.AgeDays,
                         shownAction(f.Action));
    }
    out += fmt::format("\n{} IP(s) to block, {} reported only.\n", r.Blocked, r.StatisticsOnly);
    out += r.DryRun ? "Dry run: nothing was written. Re-run without -dry-run to apply.\n"
                    : "Applied. Undo the whole scan with: quorvane seed -clear\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int runSeed(Invocation& inv) {
  if (inv.flags.clear) {
    auto n = seed::Clear(*inv.db);
    if (!n) fatalf("ERROR seed -clear: {}", n.error());
    if (n->Kept > 0) {
      log::Printf("INFO removed {} block(s) created by the install scan, kept {} changed by hand or blocked again since",
                  n->Removed, n->Kept);
    } else {
      log::Printf("INFO removed {} block(s) created by the install scan", n->Removed);
    }
    if (auto s = syncFirewallAfterSeed(inv); !s) log::Printf("WARN firewall sync after clear: {}", s.error());
    return 0;
  }

  const int days = static_cast<int>(std::clamp<int64_t>(inv.flags.days, -1, kMaxDays));
  const int maxFileMB = static_cast<int>(std::clamp<int64_t>(inv.flags.maxFileMB, -1, kMaxFileMB));
  seed::Result result;
  Status st;
  {
    interruptStop interrupt;  // no progress receiver: the scan's log is its progress
    st = seed::Run(interrupt.token(), *inv.db, *inv.cfg, days, inv.flags.dryRun, maxFileMB, nullptr, result);
  }
  if (!st && Is(st.error(), seed::kScanCancelled)) {
    log::Line("INFO seed cancelled; nothing was written");
    return 0;
  }
  if (!st) fatalf("ERROR seed: {}", st.error());
  printSeedReport(result);
  if (!result.DryRun && result.Blocked > 0) {
    if (auto s = syncFirewallAfterSeed(inv); !s) log::Printf("WARN firewall sync after seed: {}", s.error());
  }
  return 0;
}

}  // namespace qv::quorvane
