// collect, analyze and maintenance: one collection pass, the whole detection
// chain once (without notices and without the application-error check), and
// the daily maintenance on demand; the last two end with a firewall sync.
#include <charconv>
#include <functional>

#include "cmd/quorvane/commands.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/maintenance.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/classifier/classifier.h"
#include "internal/collector/collect.h"

namespace qv::quorvane {

namespace {

// One step of the chain and the prefix of its fatal report.
struct Step {
  const char* name;
  std::function<Status(Invocation&)> run;
};

Status collectStep(Invocation& inv) {
  // One pass in this process: every file under the scan roots is judged now.
  collector::SetSniffBudget(0);
  auto n = collector::Run(*inv.db, *inv.cfg);
  if (!n) return std::unexpected(n.error());
  return {};
}

Status detectStep(Invocation& inv) {
  analyzer::RunResult result;  // only the error matters here
  return analyzer::Run(*inv.db, *inv.cfg, result);
}

Status aggregateStep(Invocation& inv) { return aggregator::Run(*inv.db); }

Status classifyStep(Invocation& inv) { return classifier::Run(*inv.db, *inv.cfg); }

Status syncStep(Invocation& inv) { return blocker::SyncFirewall(*inv.db, *inv.cfg); }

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
  if (auto s = collectStep(inv); !s) fatalf("ERROR collect: {}", s.error().message());
  return 0;
}

int runAnalyze(Invocation& inv) {
  for (const auto& step : analyzeSteps()) {
    if (auto s = step.run(inv); !s) fatalf("ERROR {}: {}", step.name, s.error().message());
  }
  return 0;
}

int runMaintenance(Invocation& inv) {
  if (auto s = analyzer::RunMaintenance(*inv.db, analyzer::RetentionDays(*inv.cfg)); !s) fatalf("ERROR maintenance: {}", s.error().message());
  syncOrFatal(inv, "sync firewall after maintenance");
  return 0;
}

}  // namespace qv::quorvane
