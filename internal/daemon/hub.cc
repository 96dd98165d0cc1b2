// The service's hub link: the stand-in's answers, and the real hub client,
// block and observation uploads, schedule seed and supply source of a
// Program.
#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/hub.h"
#include "internal/updater/updater.h"

namespace qv::daemon {

namespace {

// Both uploads return an error, so a caller that skips Configured sees a failure and not an upload
// that seems to have worked.
class unconfiguredUplink : public Uplink {
 public:
  bool Configured() override { return false; }
  Status PushEvents() override { return Fail("the hub client is not configured"); }
  Status PushObservations() override { return Fail("the hub client is not configured"); }
};

// Also the base of programHub, which overrides everything here except PruneUpdateDirAtStartup. A
// change to that method therefore reaches paired hosts as well.
class unpairedHub : public HubLink {
 public:
  explicit unpairedHub(store::DB* db) : db_(db) {}
  void ReportLastUpgrade(std::string_view) override {}
  void PruneUpdateDirAtStartup() override {
    updater::PruneUpdateDirAtStartup([](std::string_view line) { log::Line(line); });
  }
  std::string HostURL() override { return ""; }
  std::string AgentUID() override { return ""; }
  std::unique_ptr<Uplink> NewUplink() override { return std::make_unique<unconfiguredUplink>(); }
  void RecordSuccess() override {}
  void RecordFailure(const Error&) override {}
  std::string ScheduleSeed() override { return ""; }
  // A non-empty text is the signal that the feed cannot be fetched; returning "" here would invite
  // a call to ApplyFeed.
  std::string FeedUnavailable() override { return "this host is not paired with a hub"; }
  Result<FeedResult> ApplyFeed() override { return std::unexpected(Error("no feed source configured")); }
  // The second value marks the feed as stale, since no age can be worked out without a source.
  std::pair<std::string, bool> FeedAge(std::string_view) override { return {"of unknown age", true}; }
  // Not free of effects: the empty reason clears one that an earlier run may have stored, so that
  // it does not linger after the host is unpaired.
  bool EvaluateAutoUpdate() override {
    agent::RecordAutoUpdateBlocked(db_, {});
    return false;
  }
  void RecordUpdateCheck() override {}
  void RunAutoUpdate() override {}

 private:
  // Borrowed; the database must outlive this object.
  store::DB* db_;
};

// One agent::Uplink behind the schedules' interface.
class agentUplink : public Uplink {
 public:
  // Takes over the uplink, which holds the settings of the moment it was built; a change of
  // settings needs a new one from NewUplink.
  explicit agentUplink(agent::Uplink u) : u_(std::move(u)) {}
  bool Configured() override { return u_.Configured(); }
  Status PushEvents() override { return u_.PushEvents(); }
  Status PushObservations() override { return u_.PushObservations(); }

 private:
  agent::Uplink u_;
};

// The hub client, its outcome record, the schedule seed, the feed's supply
// source and its application, the automatic update and the report of a
// finished package upgrade of a Program.
class programHub : public unpairedHub {
 public:
  // The base class gets the same database pointer, which may be null; the outcome records below
  // check for that.
  explicit programHub(Program& p) : unpairedHub(p.DB), p_(p) {}
  // Asked anew on each call, as no copy of the address is held here.
  std::string HostURL() override { return agent::HostURL(p_.DB, &p_.CFG); }
  std::string AgentUID() override { return agent::resolve(p_.DB, &p_.CFG, "fleet.agent_uid", "fleet", "agent_uid"); }
  std::unique_ptr<Uplink> NewUplink() override {
    return std::make_unique<agentUplink>(agent::Uplink::New(p_.DB, &p_.CFG, p_.Version, &log::Line, p_.env.hub));
  }
  void RecordSuccess() override {
    if (p_.DB) agent::RecordSuccess(*p_.DB);
  }
  // The agent's record takes a failed status, so the bare error is wrapped in std::unexpected
  // first.
  void RecordFailure(const Error& err) override {
    if (p_.DB) agent::RecordFailure(*p_.DB, std::unexpected(err));
  }
  std::string ScheduleSeed() override { return agent::ScheduleSeed(p_.DB, p_.env.hub); }
  // supplySource yields a pair of source and reason. This method uses the reason and ApplyFeed the
  // source, each from a call of its own.
  std::string FeedUnavailable() override { return p_.supplySource().second; }
  Result<FeedResult> ApplyFeed() override {
    // The database is dereferenced without a check, so a feed update needs a Program that has one.
    auto r = updater::CheckAndApplyGrimlistFrom(*p_.DB, p_.supplySource().first, &log::Line);
    if (!r) return std::unexpected(r.error());
    // Entries becomes Applied, which schedules read as 0 when the stored feed was already current.
    return FeedResult{r->Version, r->Entries, r->GeneratedAt};
  }
  std::pair<std::string, bool> FeedAge(std::string_view generatedAt) override {
    auto age = updater::FeedAge(generatedAt, p_.env.time->Now());
    return {age.age, age.stale};
  }
  void ReportLastUpgrade(std::string_view runningVersion) override { p_.ReportLastUpgrade(runningVersion); }
  bool EvaluateAutoUpdate() override { return p_.evaluateAutoUpdate(); }
  void RecordUpdateCheck() override { agent::RecordUpdateCheck(p_.DB, &log::Line, p_.env.clock); }
  void RunAutoUpdate() override { p_.runAutoUpdate(); }

 private:
  // A reference, because the Program owns this link and outlives it.
  Program& p_;
};

}  // namespace

std::shared_ptr<HubLink> NewProgramHub(Program& p) { return std::make_shared<programHub>(p); }

std::shared_ptr<HubLink> NewUnpairedHub(store::DB* db) { return std::make_shared<unpairedHub>(db); }

}  // namespace qv::daemon
