// The stand-in hub link.
#include "internal/agent/agent.h"
#include "internal/daemon/hub.h"
#include "internal/base/log.h"
#include "internal/updater/updater.h"

namespace qv::daemon {

namespace {

class unconfiguredUplink : public Uplink {
 public:
  bool Configured() override { return false; }
  Status PushEvents() override { return Fail("the hub client is not configured"); }
  Status PushObservations() override { return Fail("the hub client is not configured"); }
};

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
  std::string FeedUnavailable() override { return "this host is not paired with a hub"; }
  Result<FeedResult> ApplyFeed() override { return std::unexpected(Error("no feed source configured")); }
  std::pair<std::string, bool> FeedAge(std::string_view) override { return {"of unknown age", true}; }
  bool EvaluateAutoUpdate() override {
    agent::RecordAutoUpdateBlocked(db_, {});
    return false;
  }
  void RecordUpdateCheck() override {}
  void RunAutoUpdate() override {}

 private:
  store::DB* db_;
};

}  // namespace

std::shared_ptr<HubLink> NewUnpairedHub(store::DB* db) { return std::make_shared<unpairedHub>(db); }

}  // namespace qv::daemon
