// collect and analyze: one collection pass, or the whole detection chain once
// (without notices and without the application-error check).
#include <functional>

#include "cmd/quorvane/commands.h"
#include "internal/collector/collect.h"

namespace qv::quorvane {

namespace {

// One step of the chain and the prefix of its fatal report.
struct Step {
  const char* name;
  std::function<Status(Invocation&)> run;
};

Status collectStep(Invocation& inv) {
  auto n = collector::Run(*inv.db, *inv.cfg);
  if (!n) return std::unexpected(n.error());
  return {};
}

// The steps of analyze, in order; each step's failure ends the command.
const std::vector<Step>& analyzeSteps() {
  static const std::vector<Step> steps = {
      {"collect", collectStep},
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

}  // namespace qv::quorvane
