// pair and unpair.
#include "cmd/quorvane/pair.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "cmd/quorvane/lang.h"
#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace qv::quorvane {

namespace {

// Turns the pair and unpair commands into calls on the agent code and prints or logs what comes
// back. runPairCommand hands its flags to runPair, which picks status, forget or device pairing; a
// failure travels back as a Status already put through localizeErr and becomes fatal only in the
// command wrapper. runUnpairCommand differs: RunUnpair opens the database itself and returns
// nothing, so the command gives 0 even when the hub or the database failed.
void say(std::FILE* out, std::string_view line = "") { fmt::print(out, "{}\n", line); }

// "%-10s: %s": the label padded to ten characters (not display columns). The
// value may be the hub's words, escaped as the logger escapes them.
void labelled(std::FILE* out, store::DB* db, const config::Config& cfg, std::string_view key, std::string_view value) {
  say(out, Sprintf("%-10s: %s", ct(db, &cfg, key), EscapeControls(value)));
}

Status forget(std::FILE* out, store::DB& db, const config::Config& cfg) {
  // Taken before Unbind, which deletes the stored name; read afterwards, the state could give only
  // the configured one.
  const agent::Status before = agent::State(&db, &cfg);
  if (auto st = agent::Unbind(db); !st) return localizeErr(&db, cfg, st);
  say(out, ct(&db, &cfg, "已清除本機的 Hub 連線設定。"));
  if (!before.HostURL.empty()) {
    say(out, "  Hub     : " + before.HostURL);
    say(out, "  " + ct(&db, &cfg, "本機名稱") + ": " + EscapeControls(before.AgentUID));
  }
  return {};
}

}  // namespace

int64_t minutesLeft(TimePoint expiresAt, TimePoint now) {
  // The double keeps the fraction until the cast cuts it toward zero: 599 s is 9.98, cut to 9,
  // plus 1 gives 10. A deadline 30 s in the past is -0.5, cut to 0, and still gives 1.
  const std::chrono::duration<double, std::ratio<60>> left = expiresAt - now;
  return static_cast<int64_t>(left.count()) + 1;
}

Status localizeErr(store::DB* db, const config::Config& cfg, const Status& err) {
  if (err) return {};
  const Error& e = err.error();
  // Typed causes are looked for first, under added context too, so that the HTTP code or the inner
  // text can fill a translated sentence. Only then is the whole message looked up; ct returns text
  // it has no entry for unchanged, so a hub's own reason passes through.
  if (auto code = agent::HubRejectedStatus(e)) return Fail(ctf(db, &cfg, "Hub 拒絕了這個要求（HTTP %d）", *code));
  if (auto cause = agent::SaveSettingsCause(e)) return Fail(ctf(db, &cfg, "儲存設定失敗：%s", *cause));
  return Fail(ct(db, &cfg, e.message()));
}

void printPairStatus(std::FILE* out, store::DB* db, const config::Config& cfg) {
  const agent::Status s = agent::State(db, &cfg);
  if (s.HostURL.empty()) {
    say(out, ct(db, &cfg, "Hub 連線：尚未設定"));
    return;
  }
  labelled(out, db, cfg, "Hub 位址", s.HostURL);
  labelled(out, db, cfg, "本機名稱", s.AgentUID);
  labelled(out, db, cfg, "狀態", s.Enrolled ? ctf(db, &cfg, "已綁定（%s）", s.BoundAt) : ct(db, &cfg, "未綁定"));
  if (!s.LastOK.empty()) labelled(out, db, cfg, "最後上傳", s.LastOK);
  if (!s.LastError.empty()) labelled(out, db, cfg, "最後錯誤", s.LastError);
}

Status runDevicePair(std::FILE* out, store::DB& db, const config::Config& cfg, std::string_view version,
                     std::string_view uid) {
  const std::string hub = agent::HostURL(&db, &cfg);
  std::string name(TrimSpace(uid));
  // Tested after trimming, so a uid of spaces alone also falls back.
  if (name.empty()) name = agent::resolve(&db, &cfg, "fleet.agent_uid", "fleet", "agent_uid");

  auto bind = agent::RequestDeviceCode(db, cfg, hub, name);
  if (!bind) return localizeErr(&db, cfg, std::unexpected(bind.error()));

  // The address and the code are the hub's words: escaped as the logger
  // escapes them, so they can neither restyle the terminal nor add a line.
  say(out);
  say(out, "  " + ct(&db, &cfg, "請在瀏覽器開啟並登入：") + " " + EscapeControls(bind->VerifyURL));
  say(out, "  " + ct(&db, &cfg, "然後輸入這組代碼：") + "  " + EscapeControls(bind->Code));
  say(out);
  say(out, ctf(&db, &cfg, "等待核准中（%d 分鐘內有效，按 Ctrl-C 取消）...", minutesLeft(bind->ExpiresAt, Now())));
  // The wait below blocks, and stdout is buffered when it is not a terminal; without the flush the
  // code might appear only after the wait is over.
  std::fflush(out);

  if (auto st = agent::WaitForApproval(*bind, db, cfg, version, &log::Line); !st) return localizeErr(&db, cfg, st);
  say(out);
  say(out, ct(&db, &cfg, "已連線至 Hub"));
  printPairStatus(out, &db, cfg);
  return {};
}

Status runPair(std::FILE* out, store::DB& db, const config::Config& cfg, std::string_view version,
               std::string_view uid, bool status, bool forgetFlag, bool /*device: pairing always shows a code*/) {
  if (status) {
    printPairStatus(out, &db, cfg);
    return {};
  }
  if (forgetFlag) return forget(out, db, cfg);
  return runDevicePair(out, db, cfg, version, uid);
}

void RunUnpair(std::FILE* out, const config::Config& cfg, bool uninstall) {
  if (!uninstall) {
    say(out, ct(nullptr, &cfg, "用法：quorvane unpair -uninstall"));
    std::fflush(out);
    return;
  }
  const std::string path = config::AgentDBPath(&cfg);
  // Opening creates a missing database; a host without one holds no binding,
  // and software being removed must not leave a new database behind.
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Line("INFO unpair: this host is not bound to a hub; nothing to release");
    return;
  }
  // Stat failures other than ENOENT also get here. With a path of plain/q.db where plain is a
  // file, errno is ENOTDIR, so Open is tried and its error is logged.
  auto db = store::Open(path);
  if (!db) {
    log::Printf("INFO unpair: database unavailable ({}); nothing to release", db.error());
    return;
  }
  agent::UnpairResult r = agent::UnpairForUninstall(**db, cfg, &log::Line);
  // The order of these tests matters. A good Err means the hub was told and the rows are gone; a
  // failed Err with UnbindFailed means the hub let go but rows remain; a failed Err alone means
  // the hub did not confirm.
  if (!r.Attempted) {
    log::Line("INFO unpair: this host is not bound to a hub; nothing to release");
  } else if (r.Err) {
    log::Printf("INFO unpair: hub notified ({}); local binding cleared", r.AgentUID);
  } else if (r.UnbindFailed) {
    log::Printf("INFO unpair: hub notified ({})", r.AgentUID);
    log::Printf("WARNING unpair: the hub released this host, but the local binding could not be cleared ({})",
                r.Err.error());
  } else {
    log::Printf("WARNING unpair: could not tell the hub ({})", r.Err.error());
  }
  (*db)->Close();
}

int runPairCommand(Invocation& inv) {
  auto st = runPair(stdout, *inv.db, *inv.cfg, kVersion, inv.flags.uid, inv.flags.status, inv.flags.forget,
                    inv.flags.device);
  std::fflush(stdout);
  if (!st) fatalf("ERROR pair: {}", st.error());
  return 0;
}

int runUnpairCommand(Invocation& inv) {
  RunUnpair(stdout, *inv.cfg, inv.flags.uninstall);
  return 0;
}

}  // namespace qv::quorvane
