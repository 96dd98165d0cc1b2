// Sign-in through the hub and sign-out. The console keeps no accounts: a
// session exists only after the hub granted a sign-in and the grant was
// exchanged with the hub for the user, in the browser that asked for it.
#include <sodium.h>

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

// The cookie that carries a browser's sign-in token from /hub_login or
// /hub_open to /hub_return.
constexpr std::string_view kSignInCookie = "quorvane_signin";

constexpr std::string_view kNotThisBrowser = "這個瀏覽器沒有開始這次登入，請從這台主機的登入頁重新登入";

constexpr std::string_view kJoinedNotice =
    "這台主機已加入機隊，但 Hub 還沒認得它。請等幾秒後再登入一次，不需要重新綁定；偵測與封鎖不受影響。";

}  // namespace

std::string SignInStarts::key(std::string_view token) {
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

Result<std::string> SignInStarts::Start() {
  auto token = webui::GenerateToken();
  if (!token) return token;
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
  if (until_.size() >= kMax) {
    until_.erase(std::min_element(until_.begin(), until_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  until_[key(*token)] = now + kLife;
  return token;
}

bool SignInStarts::Live(std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = until_.find(key(token));
  return it != until_.end() && it->second > Now();
}

bool SignInStarts::Take(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = until_.find(key(token));
  if (it == until_.end()) return false;
  const bool live = it->second > Now();
  until_.erase(it);
  return live;
}

HubExchanges::Slot HubExchanges::Take() {
  for (int used = used_.load(); used < kMax;) {
    if (used_.compare_exchange_weak(used, used + 1)) return Slot(&used_);
  }
  return Slot(nullptr);
}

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

bool HandlerContext::startSignIn(Response& w, const Request& r) const {
  auto token = signIns->Start();
  if (!token) {
    log::Printf("WARNING: [console] sign-in start: {}", token.error().message());
    return false;
  }
  ui.SetConsoleCookie(w, r, kSignInCookie, *token, static_cast<int>(SignInStarts::kLife / std::chrono::seconds(1)));
  return true;
}

void HandlerContext::refuseReturn(Response& w, const Request& r, int status, std::string_view message) const {
  renderLoginErrorTitled(w, r, "", message);
  w.status = status;
}

void HandlerContext::hubBusy(Response& w, const Request& r) const {
  refuseReturn(w, r, 503, "主控台正在等候 Hub 回應其他請求，請稍後再試");
  w.set_header("Retry-After", "5");
}

void HandlerContext::HubLoginStart(const Request& r, Response& w) const {
  const std::string uid = agentUID();
  if (uid.empty()) return renderLoginErrorTitled(w, r, "", "這台主機尚未綁定帳號，請先完成綁定");
  const auto console = consoleURL(r);
  if (!console) return badHost(w);
  if (!startSignIn(w, r)) return renderLoginErrorTitled(w, r, "", "無法向 Hub 驗證這次登入，請重試");
  const std::string back = *console + base + "/hub_return";
  webui::Found(w, trimSlashes(hubConsoleURL()) + "/console_login?agent=" + webui::QueryEscape(uid) +
                      "&return=" + webui::QueryEscape(back));
}

// The hub's fleet page may send the operator back to this host with a grant,
// so the browser gets its sign-in token here too.
void HandlerContext::HubOpen(const Request& r, Response& w) const {
  std::string target = trimSlashes(hubConsoleURL()) + "/fleet";
  if (const std::string uid = agentUID(); !uid.empty()) {
    const auto console = consoleURL(r);
    if (!console) return badHost(w);
    (void)startSignIn(w, r);
    target += "?" + webui::EncodeQuery({{"agent", uid}, {"from", *console + base + "/"}});
  }
  webui::Found(w, target);
}

// A grant is exchanged only for the browser that started the sign-in (its
// token, checked before the hub is asked), and only while a hub exchange
// place is free: otherwise anyone could make the console wait on the hub
// for them.
void HandlerContext::HubLoginReturn(const Request& r, Response& w) const {
  const std::string claim = Trimmed(webui::QueryValue(r, "claim"));
  const std::string grant = Trimmed(webui::QueryValue(r, "grant"));
  if (!claim.empty()) return finishLink(w, r, claim, grant);
  if (grant.empty()) return renderLoginErrorTitled(w, r, "", "Hub 沒有回傳授權碼，請重試");
  const std::string token = webui::Cookie(r, kSignInCookie).value_or("");
  auto notThisBrowser = [&] {
    log::Line("WARNING: [console] sign-in grant refused: this browser did not start a sign-in");
    refuseReturn(w, r, 403, kNotThisBrowser);
  };
  if (!signIns->Live(token)) return notThisBrowser();
  auto slot = exchanges->Take();
  if (!slot) return hubBusy(w, r);
  if (!signIns->Take(token)) return notThisBrowser();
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
  const auto console = consoleURL(r);
  if (!console) return badHost(w);
  audit("logout", s->UserID, "", r);
  ui.Sessions->Destroy(s->ID);
  ui.ClearSessionCookie(w, r);
  const std::string back = *console + base + "/login?out=1";
  webui::Found(w, trimSlashes(hubConsoleURL()) + "/logout?return=" + webui::QueryEscape(back));
}

}  // namespace qv::web
