// upstart: a job /etc/init/Quorvane.conf, driven with initctl.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/svcctl/internal.h"

namespace qv::svcctl {

// A zero exit status is not enough: the output must also contain "upstart", so an initctl that
// answers without that word does not count.
bool upstartRuns() {
  auto out = toolAnyStatus({"initctl", "version"}, std::chrono::seconds(10));
  return out && out->Success() && out->out.find("upstart") != std::string::npos;
}

// upstart hands an exec line that holds quotes to /bin/sh, so shell words
// reach the program as they were registered.
std::string upstartJob(const Config& cfg) {
  // The job has no expect stanza, so upstart follows the process it started and the program must
  // stay in the foreground. More than 10 respawns within 120 seconds make upstart give up. The
  // description lands inside double quotes, so a quote in it would end the string early.
  return fmt::format(
      "# {}\n"
      "description \"{}\"\n"
      "\n"
      "start on filesystem or runlevel [2345]\n"
      "stop on runlevel [!2345]\n"
      "\n"
      "respawn\n"
      "respawn limit 10 120\n"
      "\n"
      "exec {}\n",
      kDisplayName, kDescription, shellCommand(cfg));
}

namespace {

class Upstart : public Service {
 public:
  Upstart(Interface* prog, Config cfg) : Service(prog, std::move(cfg)) {}
  std::string_view Manager() const override { return "upstart"; }

  qv::Status Install() override {
    if (auto s = notRegistered(kUpstartJob); !s) return s;
    return installRegistration(kUpstartJob, upstartJob(cfg_), 0644, [&] { return ctl({"reload-configuration"}); });
  }

  qv::Status Uninstall() override {
    if (auto s = registered(kUpstartJob); !s) return s;
    if (auto s = removeFile(std::string(kUpstartJob)); !s) return s;
    // Reloading after the removal makes init reread its jobs once the file is gone.
    return ctl({"reload-configuration"});
  }

  qv::Status Start() override { return act("start"); }
  qv::Status Stop() override { return act("stop"); }
  // initctl restart refuses a job that is not running: that one is started.
  qv::Status Restart() override {
    auto st = Status();
    if (!st) return std::unexpected(st.error());
    // An unknown state leads to "start" too, not just a stopped one.
    return act(*st == State::kRunning ? "restart" : "start");
  }

  Result<State> Status() override {
    if (auto s = registered(kUpstartJob); !s) return std::unexpected(s.error());
    auto out = tool({"initctl", "status", std::string(kName)});
    if (!out) return std::unexpected(out.error());
    // "Quorvane start/running, process 1234" or "Quorvane stop/waiting".
    if (out->out.find("start/running") != std::string::npos) return State::kRunning;
    if (out->out.find("stop/waiting") != std::string::npos) return State::kStopped;
    // A job between states, such as stop/killed, matches neither text.
    return State::kUnknown;
  }

 private:
  // Taken by value because "initctl" is put in front: {"start", name} runs as initctl start name.
  qv::Status ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "initctl");
    return runTool(std::move(args));
  }
  qv::Status act(const std::string& verb) {
    if (auto s = registered(kUpstartJob); !s) return s;
    return ctl({verb, std::string(kName)});
  }
};

}  // namespace

std::unique_ptr<Service> newUpstart(Interface* prog, Config cfg) {
  return std::make_unique<Upstart>(prog, std::move(cfg));
}

}  // namespace qv::svcctl
