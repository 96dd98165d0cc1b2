// Sign-in through the hub and sign-out. The console keeps no accounts: a
// session exists only after the hub granted a sign-in and the grant was
// exchanged with the hub for the user.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

constexpr std::string_view kJoinedNotice =
    "這台主機已加入機隊，但 Hub 還沒認得它。請等幾秒後再登入一次，不需要重新綁定；偵測與封鎖不受影響。";

}  // namespace

void HandlerContext::audit(std::string_view action, std::optional<int64_t> userID, std::string_view detail,
                           const Request& r, std::string_view target) const {
  std::optional<std::string> d;
  if (!detail.empty()) d = std::string(detail);
  (void)db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (?, ?, ?, ?, ?)",
                 {userID, std::string(action), std::string(target), d, webui::ClientIP(r)});
}

PageData HandlerContext::loginData(const Request& r) const {
  refreshBinding();
  const std::string lang = ui.LangFor(r);
  PageData d;
  d.Flag("Paired", !setting("fleet.api_key").empty());
  d.Set("LastError", setting("fleet.last_error"));
  const std::string hub = hubConsoleURL();
  d.Set("HubURL", hub);
  d.Set("HubFleetURL", base + "/hub_open");
  d.Set("HubLoginHref", ui.URL("/hub_login"));
  d.Set("HubLinkHref", ui.URL("/hub_link"));
  d.Set("BindHint", i18n::Tf(lang, "會帶著這台主機的名稱前往 %s，在 Hub 登入並確認後自動回到這台主機。", hub));
  // A pending link from an earlier binding request, while it lasts.
  auto [link, left] = pendingLink(r);
  d.Set("PendingLink", "").Set("PendingMinutes", "").Set("PendingText", "");
  if (!link.empty()) {
    const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(left).count() + 1;
    d.Set("PendingLink", link).Set("PendingMinutes", std::to_string(minutes));
    d.Set("PendingText", i18n::Tf(lang, "上次的綁定請求還有效，剩下約 %d 分鐘。", minutes));
  }
  d.Set("LinkError", "").Set("LinkErrorTitle", "").Flag("JustSignedOut", false).Flag("SignOutForm", false);
  return d;
}

void HandlerContext::LoginGet(const Request& r, Response& w) const {
  if (ui.SessionOf(r)) return webui::Found(w, "/dashboard");
  PageData d = loginData(r);
  d.Flag("JustSignedOut", !webui::QueryValue(r, "out").empty());
  render(w, r, "login", i18n::T(ui.LangFor(r), "登入"), std::move(d));
}

void HandlerContext::renderLoginErrorTitled(Response& w, const Request& r, std::string_view title,
                                            std::string_view message) const {
  const std::string lang = ui.LangFor(r);
  PageData d = loginData(r);
  d.Set("LinkError", i18n::T(lang, message));
  if (!title.empty()) d.Set("LinkErrorTitle", i18n::T(lang, title));
  ui.Render(w, r, "login", i18n::T(lang, "登入"), std::move(d));
}

void HandlerContext::HubLoginStart(const Request& r, Response& w) const {
  const std::string uid = agentUID();
  if (uid.empty()) return renderLoginErrorTitled(w, r, "", "這台主機尚未綁定帳號，請先完成綁定");
  const std::string back = consoleURL(r) + base + "/hub_return";
  webui::Found(w, trimSlashes(hubConsoleURL()) + "/console_login?agent=" + webui::QueryEscape(uid) +
                      "&return=" + webui::QueryEscape(back));
}

void HandlerContext::HubOpen(const Request& r, Response& w) const {
  std::string target = trimSlashes(hubConsoleURL()) + "/fleet";
  if (const std::string uid = agentUID(); !uid.empty()) {
    target += "?" + webui::EncodeQuery({{"agent", uid}, {"from", consoleURL(r) + base + "/"}});
  }
  webui::Found(w, target);
}

void HandlerContext::HubLoginReturn(const Request& r, Response& w) const {
  const std::string claim = Trimmed(webui::QueryValue(r, "claim"));
  const std::string grant = Trimmed(webui::QueryValue(r, "grant"));
  if (!claim.empty()) return finishLink(w, r, claim, grant);
  if (grant.empty()) return renderLoginErrorTitled(w, r, "", "Hub 沒有回傳授權碼，請重試");
  auto who = exchangeGrant(grant);
  if (!who) {
    log::Printf("WARNING: [console] hub grant exchange: {}", who.error().message());
    if (isBound()) {
      (void)config::SaveSetting(*db, "fleet.last_error", kJoinedNotice);
      return renderLoginErrorTitled(w, r, "已加入機隊，但這次登入沒有完成",
                                    "這台主機已經綁定完成，只是這次登入沒有通過，請直接登入");
    }
    return renderLoginErrorTitled(w, r, "", "無法向 Hub 驗證這次登入，請重試");
  }
  const auto& [userID, username, lang] = *who;
  startHubSession(w, r, userID, username, lang);
}

void HandlerContext::startHubSession(Response& w, const Request& r, int64_t userID, const std::string& username,
                                     const std::string& lang) const {
  auto s = ui.Sessions->Create(userID, username);
  if (!s) {
    log::Printf("WARNING: [console] no session: {}", s.error().message());
    return renderLoginErrorTitled(w, r, "", "無法向 Hub 驗證這次登入，請重試");
  }
  (*s)->SetLang(lang);
  ui.SetSessionCookie(w, r, (*s)->ID);
  audit("login_hub", std::nullopt, "user=" + username, r);
  webui::Found(w, "/dashboard");
}

// Only a POST carrying the session's token signs out: a GET from another
// page (an image, a prefetch) must not end the session. A GET with a session
// shows the sign-out button. Without a session there is nothing to end: a
// form posted from another site arrives without the cookie, and must not
// send the browser through the hub's sign-out either.
void HandlerContext::Logout(const Request& r, Response& w) const {
  auto s = ui.SessionOf(r);
  if (!s) return render(w, r, "login", i18n::T(ui.LangFor(r), "登入"), loginData(r));
  if (!ui.ActionCheck(r)) {
    if (r.method == "POST") return ui.Redirect(w, r, "/dashboard");
    PageData d = loginData(r);
    d.Flag("SignOutForm", true);
    return render(w, r, "login", i18n::T(ui.LangFor(r), "登出"), std::move(d));
  }
  audit("logout", s->UserID, "", r);
  ui.Sessions->Destroy(s->ID);
  ui.ClearSessionCookie(w, r);
  const std::string back = consoleURL(r) + base + "/login?out=1";
  webui::Found(w, trimSlashes(hubConsoleURL()) + "/logout?return=" + webui::QueryEscape(back));
}

}  // namespace qv::web
