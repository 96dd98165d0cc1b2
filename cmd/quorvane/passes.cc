// collect, analyze and maintenance: one collection pass, the whole detection
// chain once (without notices and without the application-error check), and
// the daily maintenance on demand; the last two end with a firewall sync.
// analyze and maintenance each run as one pass, taking turns with the passes
// of the service and of other commands over the same database.
#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/maintenance.h"
#include "internal/analyzer/turns.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/classifier/classifier.h"
#include "internal/collector/collect.h"

namespace qv::quorvane {

namespace {

// What the chain carries from one step to the next.
struct Chain {
  // Logs the collection pass could not read or store; the pass logged each.
  std::vector<std::string> unread;
};

// One step of the chain and the prefix of its fatal report.
struct Step {
  const char* name;
  std::function<Status(Invocation&, Chain&)> run;
};

Status collectStep(Invocation& inv, Chain& chain) {
  // One pass in this process: every file under the scan roots is judged now.
  collector::SetSniffBudget(0);
  auto n = collector::Run(*inv.db, *inv.cfg, &chain.unread);
  if (!n) return std::unexpected(n.error());
  return {};
}

// The report of a pass that left logs unread or unstored: the rows it did
// store stay, and its summary line says how many.
Error unreadError(const std::vector<std::string>& unread) {
  constexpr size_t kNamed = 5;
  std::string names;
  for (size_t i = 0; i < unread.size() && i < kNamed; ++i) names += (i ? ", " : "") + unread[i];
  if (unread.size() > kNamed) names += fmt::format(" and {} more", unread.size() - kNamed);
  return Error(fmt::format("{} log file(s) could not be read or stored: {}", unread.size(), names));
}

Status detectStep(Invocation& inv, Chain&) {
  analyzer::RunResult result;  // only the error matters here
  return analyzer::Run(*inv.db, *inv.cfg, result);
}

Status aggregateStep(Invocation& inv, Chain&) { return aggregator::Run(*inv.db); }

Status classifyStep(Invocation& inv, Chain&) { return classifier::Run(*inv.db, *inv.cfg); }

Status syncStep(Invocation& inv, Chain&) { return blocker::SyncFirewall(*inv.db, *inv.cfg); }

// The steps of analyze, in order; each step's failure ends the command.
const std::vector<Step>& analyzeSteps() {
  static const std::vector<Step> steps = {
      {"collect", collectStep},
      {"detect", detectStep},
      {"aggregate", aggregateStep},
      {"classify", classifyStep},
      {"sync firewall", syncStep},
  };
  return steps;
}

}  // namespace

int runCollect(Invocation& inv) {
  Chain chain;
  if (auto s = collectStep(inv, chain); !s) fatalf("ERROR collect: {}", s.error().message());
  if (!chain.unread.empty()) fatalf("ERROR collect: {}", unreadError(chain.unread).message());
  return 0;
}

// Logs the pass could not read or store do not stop the chain: what it did
// store is detected and the firewall synced as after any pass, and the
// command then ends with status 1 and the collection's report.
int runAnalyze(Invocation& inv) {
  auto turn = analyzer::PassTurn::Take(inv.db->Path());
  Chain chain;
  for (const auto& step : analyzeSteps()) {
    if (auto s = step.run(inv, chain); !s) fatalf("ERROR {}: {}", step.name, s.error().message());
  }
  if (!chain.unread.empty()) fatalf("ERROR collect: {}", unreadError(chain.unread).message());
  return 0;
}

int runMaintenance(Invocation& inv) {
  auto turn = analyzer::PassTurn::Take(inv.db->Path());
  if (auto s = analyzer::RunMaintenance(*inv.db, analyzer::RetentionDays(*inv.cfg)); !s) fatalf("ERROR maintenance: {}", s.error().message());
  syncOrFatal(inv, "sync firewall after maintenance");
  return 0;
}

}  // namespace qv::quorvane
