// The schedule table of the service and the work of each schedule but the
// detection pass (pass.cc).
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/analyzer/maintenance.h"
#include "internal/analyzer/turns.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/daemon/daemon.h"
#include "internal/netresolve/netresolve.h"
#include "internal/notify/notify.h"
#include "internal/resource/resource.h"
#include "internal/sysstat/sysstat.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;

// The hub client of the block-event task, kept from tick to tick with the
// address and UID it was built for.
struct eventClient {
  // Null until the first tick, which therefore builds a client whatever the two strings below
  // hold.
  std::unique_ptr<Uplink> client;
  std::string address, uid;
};

}  // namespace

// Does one maintenance run under a pass turn. A failed health check or a turn not granted ends it
// before the starting line is logged. The steps after that don't depend on each other: an error
// from the first is logged and the firewall sync still follows.
void Program::maintenanceRun(std::string_view reason) {
  if (!checkDatabaseHealth()) return;
  auto turn = analyzer::PassTurn::Take(DB->Path(), Exit.get_token());
  if (!turn) return;
  log::Printf("INFO: [scheduler] starting daily database maintenance and logs pruning ({})...", reason);
  // Retention is read from CFG at the time of the run. Zero and negative values come through as
  // written, while text that is no number gives the default of 3 days.
  if (auto s = analyzer::RunMaintenance(*DB, ReadScheduleConfig(CFG).retentionDays); !s) {
    log::Printf("ERROR: [scheduler] maintenance run failed: {}", s.error());
  }
  if (auto s = blocker::SyncFirewall(*DB, CFG, env.clock); !s) {
    log::Printf("ERROR: [scheduler] maintenance firewall sync failed: {}", s.error());
  }
  giveBackMemory();
}

// Builds the table in a fixed order. Periods, push hour, UID and feed seed are settled here and
// stay until the table is built again; the summary hour and resource limits are loaded while the
// tasks run. The work functions hold this, so the Program must outlive the table. The call also
// has effects: it sets passInterval and updates the stored held-back reason.
std::vector<Schedule> Program::schedules(const ScheduleConfig& sc) {
  std::vector<Schedule> table;
  const TimePoint now = env.time->Now();

  passInterval = sc.interval;
  table.push_back({"detection pass", true, Every{sc.interval, true}, [this](std::string_view) { detectionPass(); }});

  // Held through a shared_ptr so that copies of the work function share one flag; a bool captured
  // by value would be separate in each copy.
  auto firstRefresh = std::make_shared<bool>(true);
  table.push_back({"infrastructure refresh", true, Every{std::chrono::minutes(netresolve::RefreshMinutes(&CFG)), true},
                   [this, firstRefresh](std::string_view) {
                     const bool first = std::exchange(*firstRefresh, false);
                     auto r = netresolve::Refresh(*DB);
                     if (!r && first) log::Printf("WARNING: [netresolve] first refresh failed: {}", r.error());
                     if (!r && !first) log::Printf("WARNING: [netresolve] refresh failed: {}", r.error());
                   }});

  // Whether a run is owed is decided now, from the stored stamp: one exactly 24 hours old is due,
  // one 23 hours 59 minutes old isn't. A due task first runs three minutes after start as
  // "catching up", and later runs get the reason "daily".
  table.push_back({"maintenance", true, CatchUp{maintenanceDue(DB, now), "run"},
                   [this](std::string_view reason) { maintenanceRun(reason); }});

  table.push_back({"daily summary", true,
                   Moments{[this](TimePoint from) -> std::optional<TimePoint> {
                             // The hour is read at each look, so a summary switched on later is
                             // picked up within an hour and needs no restart.
                             const int hour = notify::DailySummaryHour(*DB, CFG);
                             if (hour < 0) return std::nullopt;  // switched off: look again in an hour
                             return notify::NextDailyAt(from, hour);
                           },
                           1h},
                   [this](std::string_view) {
                     auto n = notify::Notifier::NewWithDB(*DB, CFG, env.notify);
                     if (!n->Enabled()) return;
                     const std::string text = notify::BuildDailySummary(*DB, env.time->Now(), n->Lang());
                     if (auto s = n->SendText(text); !s) {
                       log::Printf("WARNING: daily summary send failed: {}", s.error());
                     } else {
                       log::Line("INFO: [scheduler] daily summary sent");
                     }
                   }});

  auto firstHome = std::make_shared<bool>(true);
  table.push_back({"home location", true, Every{kDay, true}, [this, firstHome](std::string_view) {
                     resolveHomeLocation();
                     // exchange returns the old value: true in the run at start, which skips the
                     // drain, and false from the second run on, a day later.
                     if (!std::exchange(*firstHome, false)) {
                       (void)notify::DrainPending(DB, notify::PendingDir(dbPath()));
                     }
                   }});

  const std::string seed = hub->ScheduleSeed();
  // The seed picks the minute: "abc" gives 39, so that host fetches at 19:39 UTC. It is captured
  // by value because the local is gone when the table is used.
  table.push_back({"threat feed", true,
                   Moments{[seed](TimePoint from) -> std::optional<TimePoint> { return NextUTCHour(from, 19, seed); }},
                   [this](std::string_view) {
                     if (std::string why = hub->FeedUnavailable(); !why.empty()) {
                       log::Printf("INFO: [scheduler] threat feed not fetched: {}", why);
                       return;
                     }
                     auto r = hub->ApplyFeed();
                     if (!r) {
                       log::Printf("WARNING: [scheduler] threat feed update failed: {}", r.error());
                       return;
                     }
                     // Runs after each successful ApplyFeed, also when the feed was already
                     // current. If the sync fails, the age check below is still made.
                     if (auto s = blocker::SyncFirewall(*DB, CFG, env.clock); !s) {
                       log::Printf("WARNING: [scheduler] firewall sync after the threat feed failed: {}", s.error());
                     }
                     if (!r->GeneratedAt.empty()) {
                       auto [age, stale] = hub->FeedAge(r->GeneratedAt);
                       if (stale) {
                         log::Printf("WARNING: [scheduler] the threat feed is {} old; the publishing side may have "
                                     "stopped",
                                     age);
                       }
                     }
                   }});

  // The row is built even without a key, with a placeholder period and no work, so callers must
  // look at exists before they call work. A key stored later has no effect on this table.
  Schedule observations{"observation upload", !agent::settingValue(DB, "fleet.api_key").empty(), Every{kDay}, nullptr};
  if (observations.exists) {
    const std::string uid = hub->AgentUID();
    const int hour = ObservationPushHour(CFG);
    observations.timing =
        Moments{[uid, hour](TimePoint from) -> std::optional<TimePoint> { return NextUTCHour(from, hour, uid); }};
    observations.work = [this](std::string_view) {
      auto client = hub->NewUplink();
      if (!client->Configured()) return;
      if (auto s = client->PushObservations(); !s) {
        log::Printf("WARNING: [scheduler] observation push failed: {}", s.error());
      }
    };
  }
  table.push_back(std::move(observations));

  Schedule update{"update check", !sc.updateURL.empty(), Every{kDay}, nullptr};
  if (update.exists) {
    (void)hub->EvaluateAutoUpdate();  // records or clears the held-back reason
    update.timing = CatchUp{updateCheckDue(DB, now), "check"};
    update.work = [this](std::string_view reason) {
      // Asked again in each run, since the answer from start may be a day old. A refusal returns
      // before the log line and before the check is recorded.
      if (!hub->EvaluateAutoUpdate()) return;
      log::Printf("INFO: [scheduler] automatic update check ({})", reason);
      // Recorded before the update starts, so the check counts even if RunAutoUpdate doesn't
      // return.
      hub->RecordUpdateCheck();
      agent::RecordAutoUpdateBlocked(DB, {});
      hub->RunAutoUpdate();
    };
  } else {
    // Without an update source, a reason left from an earlier configuration would stay in the
    // settings, so it is emptied here.
    agent::RecordAutoUpdateBlocked(DB, {});
  }
  table.push_back(std::move(update));

  // The struct owns a unique_ptr and can't be copied; the shared_ptr lets the work function be
  // copied while the ticks keep using one client.
  auto events = std::make_shared<eventClient>();
  table.push_back({"block-event upload", true, Every{sc.pushPeriod, false}, [this, events](std::string_view) {
                     std::string address = hub->HostURL();
                     std::string uid = hub->AgentUID();
                     // Both values are fetched at each tick, so a new hub address or UID replaces
                     // the client at the next upload.
                     if (!events->client || address != events->address || uid != events->uid) {
                       events->client = hub->NewUplink();
                       events->address = std::move(address);
                       events->uid = std::move(uid);
                     }
                     if (!events->client->Configured()) return;
                     if (auto s = events->client->PushEvents(); !s) {
                       log::Printf("WARNING: [agent] events push failed: {}", s.error());
                       hub->RecordFailure(s.error());
                     } else {
                       hub->RecordSuccess();
                     }
                   }});

  const resource::Config rc = resource::Load(DB, &CFG);
  table.push_back({"resource sampling", true, Every{std::chrono::minutes(rc.SampleMinutes), false},
                   [this](std::string_view) {
                     const resource::Config c = resource::Load(DB, &CFG);  // limits count from this sample
                     const sysstat::Reading r = sysstat::Collect();
                     if (auto s = resource::Record(DB, env.time->Now(), r.CPU, r.Mem, r.Disk); !s) {
                       log::Printf("WARNING: [resource] could not store the sample: {}", s.error());
                     }
                     for (const auto& alert : resource::Evaluate(DB, c, r.CPU, r.Mem, r.Disk)) {
                       const std::string host = notify::HostIdentityFrom(config::DBGetter(*DB, CFG));
                       auto [subject, body] = alert.Text(host);
                       auto n = notify::Notifier::NewWithDB(*DB, CFG, env.notify);
                       if (!n->Enabled()) {
                         log::Printf("WARNING: [resource] {}: no notification channel is configured", subject);
                         continue;
                       }
                       n->WithKind("resource");
                       if (auto s = n->SendText(subject + "\n\n" + body); !s) {
                         log::Printf("WARNING: [resource] could not send {}: {}", Quote(subject), s.error());
                       }
                     }
                   }});

  // The first sweep comes a day after start, and a sweep that drops nothing logs nothing.
  table.push_back({"resource sweep", true, Every{kDay, false}, [this](std::string_view) {
                     const int days = resource::Load(DB, &CFG).RetainDays;
                     auto n = resource::Sweep(DB, env.time->Now(), days);
                     if (!n) {
                       log::Printf("WARNING: [resource] retention sweep failed: {}", n.error());
                     } else if (*n > 0) {
                       log::Printf("INFO: [resource] dropped {} readings older than {} days", *n, days);
                     }
                   }});
  return table;
}

}  // namespace qv::daemon
