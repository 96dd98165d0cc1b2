// systemd: a unit in /etc/systemd/system, driven with systemctl.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/svcctl/internal.h"

namespace qv::svcctl {

// Builds a unit file from the configured command line and drives it with systemctl. Install,
// Uninstall, the control verbs and Status first check whether the unit file exists, so that file
// decides what counts as installed, and systemctl is asked only after that.
Result<std::string> systemdUnit(const Config& cfg) {
  // systemd expands "$" in the arguments but never in the program's path, so
  // no escape can carry a "$" there.
  if (cfg.Executable.find('$') != std::string::npos) {
    return Failf("a systemd unit cannot start a program whose path holds a \"$\": {}", cfg.Executable);
  }
  std::string exec = UnitWord(cfg.Executable);
  for (const auto& a : cfg.Arguments) exec += " " + UnitWord(a);
  // Restart=always brings the program back 120 seconds after it ends by itself, but does not undo
  // a systemctl stop.
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=120\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDisplayName, kDescription, exec);
}

namespace {

class Systemd : public Service {
 public:
  Systemd(Interface* prog, Config cfg) : Service(prog, std::move(cfg)) {}
  std::string_view Manager() const override { return "systemd"; }

  qv::Status Install() override {
    if (auto s = notRegistered(kSystemdUnit); !s) return s;
    auto unit = systemdUnit(cfg_);
    if (!unit) return std::unexpected(unit.error());
    // The callback runs once the file is written, and a failure in it takes the file away again.
    // The reload comes first so that systemd knows the new unit before enabling it.
    return installRegistration(kSystemdUnit, *unit, 0644, [&]() -> qv::Status {
      if (auto r = ctl({"daemon-reload"}); !r) return r;
      return ctl({"enable", std::string(kSystemdUnitName)});
    });
  }

  qv::Status Uninstall() override {
    if (auto s = registered(kSystemdUnit); !s) return s;
    // Disabling comes before the removal, so if it fails the unit is still registered and
    // Uninstall can be repeated.
    if (auto r = ctl({"disable", std::string(kSystemdUnitName)}); !r) return r;
    if (auto s = removeFile(std::string(kSystemdUnit)); !s) return s;
    return ctl({"daemon-reload"});
  }

  qv::Status Start() override { return act("start"); }
  qv::Status Stop() override { return act("stop"); }
  qv::Status Restart() override { return act("restart"); }

  Result<State> Status() override {
    if (auto s = registered(kSystemdUnit); !s) return std::unexpected(s.error());
    // is-active ends with a status other than 0 for every state but active;
    // its one word says which.
    auto out = toolAnyStatus({"systemctl", "is-active", std::string(kSystemdUnitName)});
    // No status word was obtained, for example because systemctl was killed by a signal; that is
    // an error, not kUnknown.
    if (!out) return std::unexpected(out.error());
    std::string_view word = TrimSpace(out->out);
    if (word == "active") return State::kRunning;
    if (word == "inactive" || word == "failed") return State::kStopped;
    // Words for states in between, such as "activating", end here.
    return State::kUnknown;
  }

 private:
  qv::Status ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    return runTool(std::move(args));
  }
  qv::Status act(const std::string& verb) {
    if (auto s = registered(kSystemdUnit); !s) return s;
    return ctl({verb, std::string(kSystemdUnitName)});
  }
};

}  // namespace

std::unique_ptr<Service> newSystemd(Interface* prog, Config cfg) {
  return std::make_unique<Systemd>(prog, std::move(cfg));
}

}  // namespace qv::svcctl
