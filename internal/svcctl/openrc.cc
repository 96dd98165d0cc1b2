// OpenRC: a script /etc/init.d/Quorvane run by openrc-run, added to the
// default runlevel with rc-update and driven with rc-service.
#include <fmt/format.h>

#include "internal/svcctl/internal.h"

namespace qv::svcctl {

// start and stop are written out rather than left to openrc-run's defaults,
// which pass command_args through eval: here each argument is one shell word.
std::string openrcScript(const Config& cfg) {
  std::string args;
  for (const auto& a : cfg.Arguments) args += " " + ShellWord(a);
  return fmt::format(
      R"SH(#!/sbin/openrc-run
# {display}
description="{description}"
pidfile={pid}

start() {{
	ebegin "Starting {name}"
	start-stop-daemon --start --background --make-pidfile --pidfile "$pidfile" \
		--stdout {log} --stderr {log} \
		--exec {exe} --{args}
	eend $?
}}

stop() {{
	ebegin "Stopping {name}"
	start-stop-daemon --stop --pidfile "$pidfile" --retry TERM/30
	eend $?
}}
)SH",
      fmt::arg("name", kName), fmt::arg("display", kDisplayName), fmt::arg("description", kDescription),
      fmt::arg("pid", ShellWord(kPidFile)), fmt::arg("log", ShellWord(kLogFile)),
      fmt::arg("exe", ShellWord(cfg.Executable)), fmt::arg("args", args));
}

namespace {

class OpenRC : public Service {
 public:
  OpenRC(Interface* prog, Config cfg) : Service(prog, std::move(cfg)) {}
  std::string_view Manager() const override { return "openrc"; }

  qv::Status Install() override {
    return installInitScript(openrcScript(cfg_), {"rc-update", "add", std::string(kName), "default"});
  }

  qv::Status Uninstall() override {
    if (auto s = registered(kInitScript); !s) return s;
    if (auto s = runTool({"rc-update", "del", std::string(kName), "default"}); !s) return s;
    return removeFile(std::string(kInitScript));
  }

  qv::Status Start() override { return act("start"); }
  qv::Status Stop() override { return act("stop"); }
  qv::Status Restart() override { return act("restart"); }

  // rc-service status: 0 started, 3 stopped; anything else (crashed,
  // starting, stopping) is no clear answer.
  Result<State> Status() override {
    if (auto s = registered(kInitScript); !s) return std::unexpected(s.error());
    auto out = toolAnyStatus({"rc-service", std::string(kName), "status"});
    if (!out) return std::unexpected(out.error());
    if (out->exitCode == 0) return State::kRunning;
    if (out->exitCode == 3) return State::kStopped;
    return State::kUnknown;
  }

 private:
  qv::Status act(const std::string& verb) {
    if (auto s = registered(kInitScript); !s) return s;
    return runTool({"rc-service", std::string(kName), verb});
  }
};

}  // namespace

std::unique_ptr<Service> newOpenRC(Interface* prog, Config cfg) {
  return std::make_unique<OpenRC>(prog, std::move(cfg));
}

}  // namespace qv::svcctl
