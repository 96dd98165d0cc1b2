// The scheduled detection pass, its steps in one list, and step health.
#include <malloc.h>

#include <array>

#include <fmt/format.h>

#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/turns.h"
#include "internal/appcheck/appcheck.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/classifier/classifier.h"
#include "internal/collector/collect.h"
#include "internal/daemon/daemon.h"
#include "internal/notify/notify.h"
#include "internal/standing/standing.h"

namespace qv::daemon {

namespace {

// Health notice keys; the step name is shown untranslated.
constexpr std::string_view kHealthAlert = "Quorvane 健康告警：%s 已連續失敗 %d 次";
constexpr std::string_view kHealthError = "最新錯誤：%v";
constexpr std::string_view kHealthRestored = "Quorvane 健康恢復：%s 已恢復正常";
constexpr int kAlertAt = 3;

// The notice of a stalled detection pass: the holder and since when.
constexpr std::string_view kStalledNotice =
    "Quorvane 偵測停擺：另一個程序（%s）自 %s 起佔用偵測的輪次，在它結束前不會偵測或封鎖任何位址";

Status collectStep(Program& p, PassState&) {
  auto n = collector::Run(*p.DB, p.CFG);
  if (!n) return std::unexpected(n.error());
  return {};
}

Status detectStep(Program& p, PassState& st) { return analyzer::Run(*p.DB, p.CFG, st.detection); }

// The block notices of a successful detection, on tasks of their own.
void sendBlockNotices(Program& p, PassState& st, const Status& detected) {
  st.detected = detected.has_value();
  if (!st.detected || !st.notifier->Enabled()) return;
  const int hours = notify::BatchHours(*p.DB, p.CFG);
  auto n = st.notifier;
  if (hours > 0) {
    auto [events, due] = n->CollectBatchDue(*p.DB, hours, p.env.clock());
    if (due && !events.empty()) {
      p.goBackground([n, events = std::move(events), hours] { n->NotifyBatch(events, hours); });
    }
  } else if (!st.detection.Events.empty()) {
    p.goBackground([n, ref = st.detection.RefTime, events = st.detection.Events] { n->NotifyBlocks(ref, events); });
  }
}

Status appCheckStep(Program& p, PassState& st) {
  if (st.detection.RefTime.empty()) return {};
  std::vector<appcheck::Finding> findings;
  if (auto s = appcheck::Run(*p.DB, p.CFG, st.detection.RefTime, findings); !s) {
    log::Printf("WARNING: [scheduler] app error check failed: {}", s.error());
  }
  if (findings.empty()) return {};
  const appcheck::Settings settings = appcheck::Load(*p.DB, p.CFG);
  for (const auto& f : findings) {
    log::Printf("INFO: [appcheck] {} {} — {} x {} from {} client(s): {}", f.Vhost, f.Path, f.StatusHits, f.Status,
                f.Clients, Join(f.IPs, ", "));
  }
  std::shared_ptr<notify::Notifier> n = notify::Notifier::NewWithDB(*p.DB, p.CFG, p.env.notify);
  if (!n->Enabled()) return {};
  std::string text = appcheck::Message(findings, settings.WindowMinutes, n->Lang());
  p.goBackground([n, text = std::move(text)] { (void)n->SendText(text); });
  return {};
}

Status aggregateStep(Program& p, PassState&) { return aggregator::Run(*p.DB); }

Status classifyStep(Program& p, PassState&) { return classifier::Run(*p.DB, p.CFG); }

Status syncStep(Program& p, PassState& st) {
  return blocker::SyncFirewallTriggered(*p.DB, p.CFG, "scheduled", st.fill, p.env.clock);
}

}  // namespace

std::vector<PassStep> DefaultPassSteps() {
  return {
      {"log collection", true, false, "ERROR: [scheduler] log collection failed: ", collectStep, nullptr},
      {"threat detection", true, false, "ERROR: [scheduler] rules match failed: ", detectStep, sendBlockNotices},
      {"app error check", false, true, "", appCheckStep, nullptr},
      {"aggregation", true, false, "ERROR: [scheduler] aggregator fold failed: ", aggregateStep, nullptr},
      {"IP classification", true, false, "ERROR: [scheduler] IP classification failed: ", classifyStep, nullptr},
      {"firewall sync", true, false, "ERROR: [scheduler] firewall sync failed: ", syncStep,
       [](Program& p, PassState& st, const Status& s) { p.recordScheduledSync(st, s); }},
  };
}

void Program::detectionPass() {
  if (!DB) return;
  // Passes of other processes and the console's run-check over the same
  // database go first when they hold the turn; a stop ends the wait. While
  // it lasts nothing is detected or blocked, so a wait of a whole period
  // is said loudly.
  const TimePoint asked = env.clock();
  auto turn = analyzer::PassTurn::Take(
      DB->Path(), Exit.get_token(),
      {passInterval, [this, asked](const analyzer::TurnHolder& h) { passStalled(h, asked); }});
  if (!turn) return;
  passRunsAgain();
  log::Line("INFO: [scheduler] starting periodic threat detection pass...");
  PassState st;
  st.notifier = notify::Notifier::NewWithDB(*DB, CFG, env.notify);
  setNotifier(st.notifier);
  for (const auto& step : passSteps) {
    if (step.afterDetection && !st.detected) continue;
    const Status s = step.run(*this, st);
    if (!s && !step.failPrefix.empty()) log::Line(step.failPrefix + s.error().message());
    if (step.finish) step.finish(*this, st, s);
    if (step.counted) stepHealth(step.name, s);
  }
  giveBackMemory();
}

void RegisterWarningIDs() {
  static constexpr std::array<std::string_view, 1> kIDs = {kWarnPassStalled};
  standing::RegisterIDs(kIDs);
}

void Program::passStalled(const analyzer::TurnHolder& holder, TimePoint asked) {
  stalled_ = true;
  std::string who = holder.pid > 0 ? fmt::format("pid {}", holder.pid) : "pid unknown";
  if (!holder.command.empty()) who += ": " + holder.command;
  const std::string since = FormatLocal(asked);
  log::Printf(
      "WARNING: [scheduler] detection is stalled: another pass over this database ({}) has held the turn since {}; "
      "nothing is detected or blocked until it ends",
      who, since);
  standing::Set(standing::kPassStalled, kWarnPassStalled, {who, since});
  std::shared_ptr<notify::Notifier> n = notify::Notifier::NewWithDB(*DB, CFG, env.notify);
  if (!n->Enabled()) return;
  goBackground([n, text = n->Tf(kStalledNotice, who, since)] {
    if (auto s = n->SendText(text); !s) {
      log::Printf("WARNING: [scheduler] could not send the stalled-detection notice: {}", s.error());
    }
  });
}

void Program::passRunsAgain() {
  if (!stalled_.exchange(false)) return;
  standing::Set(standing::kPassStalled, "");
  log::Line("INFO: [scheduler] detection passes run again");
}

void Program::giveBackMemory() {
  // The page cache the work filled (the next run reads what it needs again)
  // and the heap pages it freed.
  DB->ReleaseMemory();
  malloc_trim(0);
}

void Program::recordScheduledSync(PassState& st, const Status& err) {
  // A pass that ended before any backend ran (the targets could not be
  // computed) is a failure with its error, never a success.
  const blocker::SyncAlert alert = blocker::RecordSync(DB, err, st.fill, "scheduled", env.clock);
  if (!alert.Send) return;
  // Block-notice tasks of this pass may still be sending through the pass's
  // notifier: the alert gets a copy carrying the kind, which becomes current
  // so later sends of this pass carry it too.
  std::shared_ptr<notify::Notifier> kinded = st.notifier->CopyWithKind("blocker");
  st.notifier = kinded;
  setNotifier(kinded);
  if (auto s = kinded->SendText(alert.Subject + "\n\n" + alert.Body); !s) {
    log::Printf("WARNING: [scheduler] could not send the firewall sync alert: {}", s.error());
  }
}

void Program::stepHealth(std::string_view step, const Status& outcome) {
  std::lock_guard lock(healthMu_);
  int& count = health_[std::string(step)];
  auto sendLater = [this](std::string text) {
    goBackground([this, text = std::move(text)] {
      if (auto n = notifier()) (void)n->SendText(text);
    });
  };
  if (!outcome) {
    ++count;
    if (count != kAlertAt) return;
    auto n = notifier();
    if (!n || !n->Enabled() || databaseDamaged()) return;
    sendLater(n->Tf(kHealthAlert, step, kAlertAt) + "\n" + n->Tf(kHealthError, outcome.error().message()));
    return;
  }
  if (count >= kAlertAt) {
    if (auto n = notifier(); n && n->Enabled()) sendLater(n->Tf(kHealthRestored, step));
  }
  count = 0;
}

}  // namespace qv::daemon
