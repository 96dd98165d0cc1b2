// SysV init: a script /etc/init.d/Quorvane with start, stop, restart and
// status over a pid file, registered with update-rc.d.
#include <fmt/format.h>

#include "internal/svcctl/internal.h"

namespace qv::svcctl {

// The script keeps the command line in "$@" (each registered argument one
// shell word; do_start is handed it) and starts it in a session of its own with no terminal and its
// output in the log. The started shell writes its own pid and then becomes
// the program, so the pid file names the program itself. A pid file left by
// a crash is believed only while that pid still runs this program.
std::string sysvScript(const Config& cfg) {
  return fmt::format(
      R"SH(#!/bin/sh
### BEGIN INIT INFO
# Provides:          {name}
# Required-Start:    $local_fs $remote_fs $syslog
# Required-Stop:     $local_fs $remote_fs $syslog
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {display}
# Description:       {description}
### END INIT INFO

name={name}
pid_file={pid}
log_file={log}
exe={exe}
action=$1
set -- {command}

umask 027
command -v setsid >/dev/null 2>&1 || setsid() {{ "$@"; }}

is_running() {{
	pid=$(cat "$pid_file" 2>/dev/null) || return 1
	case "$pid" in ''|*[!0-9]*) return 1 ;; esac
	kill -0 "$pid" 2>/dev/null || return 1
	[ -r "/proc/$pid/cmdline" ] || return 0
	[ "$(tr '\000' '\n' < "/proc/$pid/cmdline" | head -n 1)" = "$exe" ]
}}

do_start() {{
	if is_running; then
		echo "$name is already running (pid $pid)"
		return 0
	fi
	rm -f "$pid_file"
	setsid /bin/sh -c 'echo $$ > "$0"; exec "$@"' "$pid_file" "$@" </dev/null >>"$log_file" 2>&1 &
	i=0
	while [ ! -s "$pid_file" ] && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	sleep 1
	if is_running; then
		echo "Started $name (pid $pid)"
		return 0
	fi
	echo "Unable to start $name; see $log_file" >&2
	return 1
}}

do_stop() {{
	if ! is_running; then
		rm -f "$pid_file"
		echo "$name is not running"
		return 0
	fi
	kill -TERM "$pid" 2>/dev/null
	i=0
	while kill -0 "$pid" 2>/dev/null; do
		if [ $i -ge 300 ]; then
			echo "Unable to stop $name (pid $pid)" >&2
			return 1
		fi
		sleep 0.1
		i=$((i + 1))
	done
	rm -f "$pid_file"
	echo "Stopped $name"
}}

case "$action" in
	start) do_start "$@" ;;
	stop) do_stop ;;
	restart|force-reload) do_stop && do_start "$@" ;;
	status)
		if is_running; then
			echo "$name is running (pid $pid)"
			exit 0
		fi
		if [ -f "$pid_file" ]; then
			echo "$name is not running, but its pid file exists"
			exit 1
		fi
		echo "$name is not running"
		exit 3
		;;
	*)
		echo "Usage: $0 {{start|stop|restart|status}}" >&2
		exit 2
		;;
esac
)SH",
      fmt::arg("name", kName), fmt::arg("display", kDisplayName), fmt::arg("description", kDescription),
      fmt::arg("pid", ShellWord(kPidFile)), fmt::arg("log", ShellWord(kLogFile)),
      fmt::arg("exe", ShellWord(cfg.Executable)), fmt::arg("command", shellCommand(cfg)));
}

namespace {

class SysV : public Service {
 public:
  SysV(Interface* prog, Config cfg) : Service(prog, std::move(cfg)) {}
  std::string_view Manager() const override { return "sysv"; }

  qv::Status Install() override {
    return installInitScript(sysvScript(cfg_), {"update-rc.d", std::string(kName), "defaults"});
  }

  qv::Status Uninstall() override {
    if (auto s = registered(kInitScript); !s) return s;
    if (auto s = removeFile(std::string(kInitScript)); !s) return s;
    return runTool({"update-rc.d", std::string(kName), "remove"});
  }

  qv::Status Start() override { return script("start"); }
  qv::Status Stop() override { return script("stop"); }
  qv::Status Restart() override { return script("restart"); }

  Result<State> Status() override {
    if (auto s = registered(kInitScript); !s) return std::unexpected(s.error());
    auto out = toolAnyStatus({std::string(kInitScript), "status"});
    if (!out) return std::unexpected(out.error());
    if (out->exitCode == 0) return State::kRunning;
    if (out->exitCode == 1 || out->exitCode == 3) return State::kStopped;
    return State::kUnknown;
  }

 private:
  qv::Status script(const std::string& verb) {
    if (auto s = registered(kInitScript); !s) return s;
    return runTool({std::string(kInitScript), verb});
  }
};

}  // namespace

std::unique_ptr<Service> newSysV(Interface* prog, Config cfg) { return std::make_unique<SysV>(prog, std::move(cfg)); }

}  // namespace qv::svcctl
