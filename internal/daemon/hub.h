// What the service's schedules use of the hub link and the updates, behind
// one interface: the start-up reports, the hub client, the threat-address
// feed and the automatic update. The program's own link (NewProgramHub)
// reaches the hub; the parts not built yet answer as the stand-in does ("not
// paired, not configured, nothing to do"), so every task that calls them
// exists and runs its timing and log lines now.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::daemon {

// A hub client built from the settings of one moment.
class Uplink {
 public:
  virtual ~Uplink() = default;
  // The hub address and agent UID are set, and an API key is stored or an
  // enrolment token configured.
  virtual bool Configured() = 0;
  // Uploads the blocks made since the last upload.
  virtual Status PushEvents() = 0;
  // Uploads the changed offender observations.
  virtual Status PushObservations() = 0;
};

// The outcome of a feed update that succeeded.
struct FeedResult {
  std::string Version;
  int64_t Applied = 0;      // records applied; 0 when the stored feed was current
  std::string GeneratedAt;  // the manifest's RFC 3339 stamp, may be empty
};

class HubLink {
 public:
  virtual ~HubLink() = default;

  // ---- start-up ----
  // On a package host, reports the last package upgrade once per version.
  virtual void ReportLastUpgrade(std::string_view runningVersion) = 0;
  // Removes old downloaded packages.
  virtual void PruneUpdateDirAtStartup() = 0;

  // ---- hub client ----
  virtual std::string HostURL() = 0;   // the hub's base address now
  virtual std::string AgentUID() = 0;  // the agent UID now
  virtual std::unique_ptr<Uplink> NewUplink() = 0;
  virtual void RecordSuccess() = 0;
  virtual void RecordFailure(const Error& err) = 0;

  // ---- threat-address feed ----
  // A seed stable per host for the daily moment.
  virtual std::string ScheduleSeed() = 0;
  // Why the feed cannot be fetched now ("" when it can).
  virtual std::string FeedUnavailable() = 0;
  // Fetches, checks and applies a newer feed; success also when current.
  virtual Result<FeedResult> ApplyFeed() = 0;
  // (age text, stale) of a generated-at stamp.
  virtual std::pair<std::string, bool> FeedAge(std::string_view generatedAt) = 0;

  // ---- automatic update ----
  // May an automatic update run? Records or clears the reason it may not.
  virtual bool EvaluateAutoUpdate() = 0;
  // Stamps "update.last_check".
  virtual void RecordUpdateCheck() = 0;
  // Refreshes the threat data and starts the update.
  virtual void RunAutoUpdate() = 0;
};

// The stand-in: no upgrade to report, nothing to prune, no hub client
// configured, no feed source ("this host is not paired with a hub"), and
// automatic update never due (the held-back reason is cleared).
std::shared_ptr<HubLink> NewUnpairedHub(store::DB* db);

class Program;
// The service's own: the hub client built from the program's database,
// configuration and version (block and observation uploads, the outcome
// record, the schedule seed), the feed's supply source (its reason when
// unavailable: "this host is not bound to a hub"), the automatic update and
// the report of a finished package upgrade. p owns it and outlives it.
std::shared_ptr<HubLink> NewProgramHub(Program& p);

}  // namespace qv::daemon
