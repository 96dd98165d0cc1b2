// The update centre: the page, its actions and the probe the update cover
// polls while the service restarts into a new version.
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/updateops/updateops.h"
#include "internal/updater/updater.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

// The update operations of one request; their texts are in the console's
// default language.
updateops::Ops opsFor(const HandlerContext& hc) {
  // CFG is a pointer to the context's configuration, not a copy, so that configuration must
  // outlive the returned operations.
  updateops::Ops ops;
  ops.DB = hc.db;
  ops.CFG = &hc.cfg;
  ops.Version = hc.version;
  ops.LG = &log::Line;
  ops.Lang = ConsoleLang(hc.rdb, &hc.cfg);
  ops.Hub = hc.hub;
  // Runs last, so the hook can replace whatever was set above, such as the function that spawns
  // the update child.
  if (hc.updateEnv) hc.updateEnv(ops);
  return ops;
}

// [update] download_url when it is an https address, else "".
std::string downloadURL(const config::Config& cfg) {
  std::string u = Trimmed(cfg.Get("update", "download_url", ""));
  // The scheme is compared in lower case, but the trimmed address is returned in its own spelling,
  // because the path of a URL can depend on case.
  return HasPrefix(AsciiLower(u), "https://") ? u : "";
}

}  // namespace

// Turns a status record into page keys without touching the database, the hub or the request. The
// caller resolves the blocked reason and the download address beforehand, so a test can pass a
// record made by hand.
PageData updateCentreData(const updateops::Status& st, std::string_view lang, std::string_view updateBlocked,
                          std::string_view download) {
  auto t = [&](std::string_view key) { return i18n::T(lang, key); };
  auto orNever = [&](const std::string& v) { return v.empty() ? t("尚未更新") : v; };
  PageData d;
  d.Set("Version", st.Version);
  d.Set("BuildRev", st.BuildRev());
  d.Flag("NoSource", st.UpdateURL.empty());
  // The program.
  d.Flag("HasLatest", !st.LatestVersion.empty());
  d.Set("LatestVersion", st.LatestVersion);
  d.Set("LatestBuildRev", st.LatestBuildRev);
  // Comparability is tested first: with "r7-20250101" offered to "1.2.3", neither "newer" nor "up
  // to date" can be said.
  if (!st.VersionComparable()) {
    d.Set("ProgTag", t("無法比較版本")).Set("ProgTagClass", "fm-sev fm-sev-medium");
  } else if (st.UpdateAvailable()) {
    d.Set("ProgTag", t("有新版可更新")).Set("ProgTagClass", "fm-sev fm-sev-high");
  } else {
    d.Set("ProgTag", t("已最新")).Set("ProgTagClass", "fm-state fm-state-ok");
  }
  // This flag and the next exclude each other, as one needs an empty source address and the other
  // a set one. Both give way once a latest version is known.
  d.Flag("ShowNoSource", st.LatestVersion.empty() && st.UpdateURL.empty());
  d.Flag("ShowManifestErr", st.LatestVersion.empty() && !st.UpdateURL.empty() && !st.ManifestErr.empty());
  d.Set("ManifestErr", st.ManifestErr);
  d.Set("SelfInstallBlocked", st.SelfInstallBlocked);
  d.Set("LastUpdatedBinary", orNever(st.LastUpdatedBinary));
  // The button goes away when the offer is known to be the running build, not when the comparison
  // is impossible.
  const bool canUpdate = st.CanFetchBinary() && !st.BinaryCurrent();
  d.Flag("CanUpdateBinary", canUpdate);
  // The way out for a host that cannot install by itself. It needs an available update and a
  // download address, and never shows together with the update button.
  d.Flag("ShowInstaller", !canUpdate && !st.SelfInstallBlocked.empty() && st.UpdateAvailable() && !download.empty());
  d.Set("DownloadURL", std::string(download));
  // The threat-address database.
  d.Flag("FleetEnabled", st.FleetEnabled);
  d.Set("GrimlistText", "");
  if (!st.Grimlist.empty()) {
    d.Set("GrimlistText", i18n::Tf(lang, "威脅位址庫 v%s", st.Grimlist));
    // Any answer besides the four named ones falls to the last branch, which also passes on the
    // error text of the read.
    const std::string cmp = st.FeedCompare();
    if (cmp == "current") {
      d.Set("FeedTag", t("已最新")).Set("FeedTagClass", "fm-state-ok");
    } else if (cmp == "newer") {
      d.Set("FeedTag", i18n::Tf(lang, "來源有 v%s，將於每日排程套用", st.GrimlistAvailable));
      d.Set("FeedTagClass", "fm-state-warn");
    } else if (cmp == "unknown") {
      d.Set("FeedTag", t("無法比較版本")).Set("FeedTagClass", "fm-state-warn");
    } else if (cmp == "no-source") {
      d.Set("FeedTag", t("尚未設定更新來源")).Set("FeedTagClass", "fm-state-warn");
    } else {
      d.Set("FeedTag", t("讀不到更新來源")).Set("FeedTagClass", "fm-state-err");
      d.Set("FeedErr", st.GrimlistErr);
    }
  }
  d.Set("FeedBlocked", i18n::Tf(lang, "目前封鎖 %s 筆", webui::FormatNum(st.FeedBlocked)));
  d.Set("LastUpdatedFeed", orNever(st.LastUpdatedFeed));
  // The fleet blocklist.
  d.Set("FleetBlocked", i18n::Tf(lang, "目前封鎖 %s 筆", webui::FormatNum(st.FleetBlocked)));
  d.Flag("SharedCurrent", st.SharedCurrent());
  // The form is offered to a bound host whose list is not already the current one.
  d.Flag("ShowBlocklistForm", st.FleetEnabled && !st.SharedCurrent());
  d.Set("LastUpdatedShared", orNever(st.LastUpdatedShared));
  d.Set("LastAttemptError", st.LastAttemptError);
  // The automatic-update switch.
  d.Flag("AutoChecked", st.AutoUpdate);
  d.Flag("AutoDisabled", !st.AutoUpdateConfigurable());
  // The order of these cases matters. A value that cannot be read must not look like a switch
  // turned off on purpose, and a missing source makes the switch idle even when it is on.
  if (!st.AutoUpdateReadable) {
    d.Set("AutoTag", t("設定值無法辨識"));
    d.Set("AutoHint", t("自動更新目前為關閉，請重新儲存一次。"));
  } else if (st.UpdateURL.empty()) {
    d.Set("AutoHint", t("尚未設定更新來源，這個設定不會生效。"));
  } else if (st.AutoUpdate) {
    d.Set("AutoHint", updateBlocked.empty() ? t("自動更新已開啟。更新失敗時，原因會顯示在這一頁。")
                                            : t("自動更新已開啟，但目前沒有在執行：") + std::string(updateBlocked));
  } else {
    d.Set("AutoHint", t("自動更新已關閉，需要時請自行按上方的「更新程式」。"));
  }
  return d;
}

void HandlerContext::UpdateCenter(const Request& r, Response& w) const {
  // Besides the plain page view, this method also writes the answer to the POST that starts a
  // program update, through runBinaryUpdate.
  const std::string lang = ui.LangFor(r);
  const updateops::Status st = opsFor(*this).Status();
  // The reason is stored in an encoded form and put into words here, so its language follows the
  // reader of the page.
  const std::string blocked =
      agent::DecodeBlockedReason(agent::settingValue(rdb, "update.auto_blocked_reason"))
          .Text([&](std::string_view id) { return i18n::T(lang, id); });
  PageData d = updateCentreData(st, lang, blocked, downloadURL(cfg));
  d.Set("RunHref", ui.URL("/sysupdate_run"));
  d.Set("AutoHref", ui.URL("/sysupdate_auto"));
  render(w, r, "update", i18n::T(lang, "系統更新"), std::move(d));
}

void HandlerContext::auditAuto(std::optional<int64_t> userID, std::string_view target, const Request& r, bool before,
                               bool after) const {
  (void)db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (?, ?, ?, ?, ?)",
                 {userID, "update_auto", std::string(target),
                  std::string(before ? "true" : "false") + " -> " + (after ? "true" : "false"), webui::ClientIP(r)});
}

void HandlerContext::auditRun(const Request& r, std::string_view action, std::string_view detail) const {
  auto s = ui.SessionOf(r);
  (void)db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (?, ?, ?, ?, ?)",
                 {s ? std::optional<int64_t>(s->UserID) : std::nullopt, "update_run", std::string(action),
                  std::string(detail), webui::ClientIP(r)});
}

void HandlerContext::UpdateAuto(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/sysupdate");
  if (!s) return;
  // Browsers send nothing for an unticked checkbox, so a missing field means off.
  const bool want = webui::FormValue(r, "auto") == "on";
  // The switch needs only the source and its own state: no manifest, hub or
  // helper is asked (they can take a minute when unreachable).
  const updateops::Ops ops = opsFor(*this);
  // A partial record: the fields filled here are all that may be relied on below.
  updateops::Status st;
  st.UpdateURL = ops.CFG ? ops.CFG->Get("update", "url") : std::string();
  // Read before saving, because the audit row needs the earlier state.
  st.AutoUpdate = agent::AutoUpdateEnabled(ops.DB, ops.CFG).On;
  if (!st.AutoUpdateConfigurable()) {
    s->Fail("目前無法變更自動更新設定");
    // Nothing was saved, so the second half of this detail is the state that was asked for.
    auditAuto(s->UserID, "denied", r, st.AutoUpdate, want);
    return ui.Redirect(w, r, "/sysupdate");
  }
  // When saving fails, the recorded reason stays as it was and no audit row is written.
  if (auto saved = config::SaveSetting(*db, "update.auto", want ? "true" : "false"); !saved) {
    s->Fail("儲存失敗：%v", {saved.error()});
    return ui.Redirect(w, r, "/sysupdate");
  }
  // Turning the switch off yields an empty reason, and recording that clears an older one.
  const agent::BlockedReason reason =
      want ? agent::AutoUpdatePrecondition(db, &cfg, &log::Line) : agent::BlockedReason{};
  agent::RecordAutoUpdateBlocked(db, reason);
  if (!want) {
    s->Flash("已關閉自動更新");
  } else if (reason.ID.empty()) {
    s->Flash("已開啟自動更新");
  } else {
    const std::string lang = ui.LangFor(r);
    // The switch is already stored as on at this point; the message just adds why it has no effect
    // yet.
    s->Flash("已開啟自動更新，但目前尚未生效：%v",
             {reason.Text([&](std::string_view id) { return i18n::T(lang, id); })});
  }
  auditAuto(s->UserID, want ? "on" : "off", r, st.AutoUpdate, want);
  ui.Redirect(w, r, "/sysupdate");
}

void HandlerContext::UpdateRun(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/sysupdate");
  if (!s) return;
  const std::string action = webui::FormValue(r, "action");
  // Takes its own path because the child it starts stops this service, so the answer has to go out
  // first.
  if (action == "update_binary") return runBinaryUpdate(r, w, action);
  auto done = opsFor(*this).Run(action);
  if (!done) {
    s->Fail("更新失敗：%v", {done.error()});
    auditRun(r, action, "失敗：" + done.error().message());
  } else {
    s->Flash(*done);
    auditRun(r, action, *done);
  }
  ui.Redirect(w, r, "/sysupdate");
}

void HandlerContext::runBinaryUpdate(const Request& r, Response& w, std::string_view action) const {
  // Used below without a null check: call this method only after checkedAction has accepted the
  // request.
  auto s = ui.SessionOf(r);
  // A placeholder error, since the result needs some state before the lock is taken. Both branches
  // below overwrite it.
  Result<updateops::Started> started = std::unexpected(Error(""));
  {
    // Two quick requests must not start two children: the test of the
    // running mark and the marking happen under one lock.
    std::lock_guard lock(*updateStart);
    if (const std::string target = updateops::UpdateRunning(db); !target.empty()) {
      started = std::unexpected(Error(i18n::Tf(ConsoleLang(rdb, &cfg), "已有一個更新正在進行（%s）", target)));
    } else {
      started = opsFor(*this).StartBinaryUpdate();
    }
  }
  // Written before the child starts, so a launch that fails later still has its "started" row here
  // and reports its failure through the log and the session.
  auditRun(r, action, started ? started->Message : "失敗：" + started.error().message());
  if (!started) {
    s->Fail("更新失敗：%v", {started.error()});
    return ui.Redirect(w, r, "/sysupdate");
  }
  s->Flash(started->Message);
  // Success without a child to start, for instance when the latest version is already running: a
  // plain redirect with the message is enough.
  if (!started->Start) return ui.Redirect(w, r, "/sysupdate");
  const std::string lang = ui.LangFor(r);
  // The page, with the update cover, goes out first; the child, which stops
  // this service, starts once the response has been written.
  UpdateCenter(r, w);
  // The request and response cannot be used by then, so session, language and start function are
  // captured by value. The context itself is captured as a pointer and must still exist.
  startAfterResponse(w, [this, s, lang, start = started->Start] {
    if (auto st = start(); !st) {
      log::Printf("ERROR: [web] the update could not be launched: {}", st.error().message());
      // While the mark stands, another attempt would be refused as already under way.
      updateops::ClearUpdateRunning(db);
      s->Fail(i18n::T(lang, "更新沒有啟動：") + st.error().message());
    }
  });
}

// Hands the finished body to httplib as a content provider and uses the provider's release
// callback, which httplib calls when it is done with the response. The callback's success flag is
// ignored, so the action also runs after the client has gone.
void startAfterResponse(Response& w, std::function<void()> then) {
  auto body = std::make_shared<std::string>(std::move(w.body));
  w.body.clear();
  std::string type = w.get_header_value("Content-Type");
  if (type.empty()) type = "text/html; charset=utf-8";
  // set_content_provider adds a Content-Type itself, and the headers are a multimap, so the old
  // entry would be sent as a second one.
  w.headers.erase("Content-Type");
  w.set_content_provider(
      body->size(), type,
      [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      },
      [then = std::move(then)](bool) { then(); });
}

std::string updateStatusJSON(std::string_view buildRev, std::string_view version, std::string_view target,
                             std::string_view lang) {
  nlohmann::ordered_json j;
  // The keys go out in insertion order. "phase" and "target" are left out when no update runs,
  // while "running" is always there.
  j["build_rev"] = buildRev;
  if (!target.empty()) j["phase"] = i18n::Tf(lang, "正在更新至 %s，服務將重新啟動…", std::string(target));
  j["running"] = !target.empty();
  if (!target.empty()) j["target"] = target;
  j["version"] = version;
  return EscapeJSONMarkup(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

void HandlerContext::writeUpdateStatus(Response& w, std::string_view lang) const {
  w.status = 200;
  // The page polls this address repeatedly, so a cached answer would hide the change.
  w.set_header("Cache-Control", "no-store");
  w.set_content(updateStatusJSON(updater::RunningBuildRev(), version, updateops::UpdateRunning(rdb), lang),
                "application/json; charset=utf-8");
}

// Open route: without a valid token it answers exactly as an unknown path,
// so it tells nothing about an update to anyone who has not started one.
void HandlerContext::UpdateProbe(const Request& r, Response& w) const {
  if (!updateops::ProbeTokenValid(db, webui::QueryValue(r, "t"))) return webui::NotFound(w);
  // No session is consulted on this route, so the text uses the console's default language.
  writeUpdateStatus(w, ConsoleLang(rdb, &cfg));
}

}  // namespace qv::web
