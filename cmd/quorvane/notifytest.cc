// notify-test: one test notice on every configured channel.
#include "cmd/quorvane/commands.h"
#include "cmd/quorvane/notifier.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"

namespace qv::quorvane {

// Sends one time-stamped text through the notifier that the configuration yields, and reports the
// outcome by log line and exit status. With no channel enabled, or when SendText fails, it ends in
// a fatal error before the success line.
int runNotifyTest(Invocation& inv) {
  CLINotifier cli = notifierForCLI(*inv.cfg);
  notify::Notifier& n = *cli.notifier;
  if (!n.Enabled()) {
    fatal(
        "ERROR no notify channel configured: use the web console settings page or set [notify] channels (syslog, "
        "email) plus [email] in the ini");
  }
  std::string text = n.Tf("Quorvane 測試通知 — 通知設定正常 (%s)", FormatLocal(Now()));
  if (auto s = n.SendText(text); !s) fatalf("ERROR notify test failed: {}", s.error());
  log::Line("INFO notify test message sent");
  cli.Close();
  return 0;
}

}  // namespace qv::quorvane
