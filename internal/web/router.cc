// The console router: the route table under the base path, the multiplexer
// and the Location rewriting.
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/standing/standing.h"
#include "internal/agent/agent.h"
#include "internal/updateops/updateops.h"
#include "internal/updater/updater.h"
#include "internal/web/dashboard.h"
#include "internal/web/handlers.h"
#include "internal/web/seedrun.h"

namespace qv::web {

// Gives either an empty string or a path with a leading slash and no trailing one, so that base +
// "/page" is well formed everywhere. "console/" becomes "/console", and "/" becomes "".
std::string BasePath(const config::Config& cfg) {
  std::string b = cfg.Get("web", "base_path", "");
  while (!b.empty() && b.back() == '/') b.pop_back();
  // Emptiness is tested again because the loop above may have removed everything, and front() on
  // an empty string is undefined.
  if (!b.empty() && b.front() != '/') b.insert(b.begin(), '/');
  return b;
}

// Puts the base path before a root-relative Location that lacks it. With base "/qv", "/login"
// becomes "/qv/login", while "/qv/login", "//host/x" and absolute URLs come back unchanged, so
// applying it twice does no harm.
std::string RewriteLocation(std::string_view base, std::string_view loc) {
  // The prefix is compared with a slash added, so "/qvother" does not count as lying under "/qv".
  if (base.empty() || loc.empty() || loc.front() != '/' || HasPrefix(loc, "//") || loc == base ||
      HasPrefix(loc, std::string(base) + "/")) {
    return std::string(loc);
  }
  return std::string(base) + std::string(loc);
}

// A trailing slash makes the pattern match everything below it; without one it matches that path
// alone. Registering the same pattern again replaces the earlier handler.
void Mux::Handle(std::string pattern, webui::Handler h) {
  if (pattern.ends_with("/")) {
    subtree_[std::move(pattern)] = std::move(h);
  } else {
    exact_[std::move(pattern)] = std::move(h);
  }
}

// Checks the path, redirects to its clean form, then tries the exact table, the missing trailing
// slash and finally the longest subtree. An exact pattern therefore wins over any subtree that
// also covers the path.
void Mux::Serve(const Request& r, Response& w) const {
  const std::string& path = r.path;
  const std::string uri = webui::RequestURI(r);
  const size_t q = uri.find('?');
  // Keeps the question mark, so it can be appended as it is to either redirect and the parameters
  // survive.
  const std::string query = q == std::string::npos ? "" : uri.substr(q);
  if (path.empty() || path.front() != '/') return webui::NotFound(w);
  // No console path holds a backslash or a control character; browsers
  // read a redirect to "/\\host" as one to another site.
  for (unsigned char c : path) {
    // The loop variable is unsigned so that UTF-8 bytes of 0x80 and above don't turn negative and
    // fail the control character test.
    if (c == '\\' || c < 0x20 || c == 0x7f) return webui::NotFound(w);
  }
  // Matching runs only on a path that equals its clean form, so prefix checks and handlers needn't
  // deal with other spellings of it.
  if (std::string clean = CleanURLPath(path); clean != path) {
    w.status = 301;
    // Only the path is escaped; the query comes from the request URI in the form it was sent, and
    // escaping it again would alter it.
    webui::SetLocation(w, EscapeURLPath(clean) + query);
    return;
  }
  if (auto it = exact_.find(path); it != exact_.end()) return it->second(r, w);
  // A request for the subtree's root without its slash is sent to the slashed form, as "/assets"
  // to "/assets/", so that relative links on the page resolve below it.
  if (subtree_.count(path + "/")) {
    w.status = 301;
    webui::SetLocation(w, EscapeURLPath(path + "/") + query);
    return;
  }
  const webui::Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : subtree_) {
    // Subtree patterns end in a slash, so a match ends on a segment boundary. "/assets/a.css"
    // matches both "/" and "/assets/", and the longer one is kept.
    if (HasPrefix(path, pattern) && pattern.size() >= bestLen) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (best) return (*best)(r, w);
  webui::NotFound(w);
}

namespace {

// The 14 navigation items, in order.
const webui::NavItem kNav[] = {
    {"/dashboard", "儀表板"},       {"/blocklist", "封鎖清單"},   {"/ips", "IP 管理"},
    {"/analysis", "網站分析"},      {"/rules", "偵測規則"},       {"/whitelist", "白名單"},
    {"/scandirs", "掃描目錄"},      {"/seed", "掃描歷史日誌"},    {"/resource", "資源監控"},
    {"/weblog", "日誌來源"},        {"/settings", "系統設定"},    {"/notifylog", "通知紀錄"},
    {"/sysupdate", "系統更新"},     {"/hub_open", "前往 Hub 主控台"},
};

// The console paths whose handlers read a posted form; every other path
// takes no body.
const char* const kFormPaths[] = {
    "/lang",          "/logout",        "/hub_link",        "/runcheck",        "/unblock",
    "/ip_block",      "/ip_unblock",    "/rules_update",    "/rules_reset",     "/rules_addpath",
    "/seed/start",    "/seed/cancel",   "/seed/apply",      "/seed/clear",      "/resource_save",
    "/settings_save", "/settings_test", "/notifylog_clear", "/fleet_bind",      "/sysupdate_run",
    "/sysupdate_auto", "/whitelist_add", "/whitelist_delete", "/scandirs_save",
};

// Ties the route table to the daemon's request interface and owns the context that the handlers
// work on. The table is filled in the constructor and only read afterwards.
class router : public daemon::RequestHandler {
 public:
  explicit router(std::unique_ptr<HandlerContext> hc) : hc_(std::move(hc)) {
    // Needs hc_ already set, since the patterns carry its base path and the handlers its address.
    routes();
    for (const char* p : kFormPaths) forms_.insert(hc_->base + p);
  }

  void Serve(const Request& r, Response& w) override {
    // The headers are adjusted after the handler has run, so redirects and error replies get the
    // same treatment as pages.
    mux_.Serve(r, w);
    // Handlers may set a Location without the base; redirects from the multiplexer already carry
    // it and pass unchanged.
    if (!hc_->base.empty()) rewriteLocation(w);
    // Pages, their data and the exports stay out of every cache; the
    // assets are the same for everyone.
    if (!HasPrefix(r.path, hc_->base + "/assets/") && !w.has_header("Cache-Control")) {
      // A handler that has set its own Cache-Control keeps it.
      w.set_header("Cache-Control", "no-store");
    }
  }

  // A request whose Host is not exactly host[:port], or names another host,
  // is refused before anything reads it: the console builds its own address
  // from it.
  bool Admit(const Request& r, Response& w) override {
    // The headers are counted first because reading the value yields just one of them, and a
    // second Host would go unnoticed. None gives its own message; two or more count as malformed.
    const size_t hosts = r.get_header_value_count("Host");
    if (hosts == 0) return refuse(w, 400, "400 bad request: no Host header\n");
    auto host = hosts == 1 ? ParseHost(r.get_header_value("Host")) : std::nullopt;
    if (!host) {
      badHost(w);
      return false;
    }
    if (hc_->hosts->Allowed(*host)) return true;
    // A well-formed name that is not allowed gets 421, which tells it apart from the 400 for a
    // Host that can't be parsed.
    return refuse(w, 421,
                  "421 misdirected request: this console is not reached by that name (see [web] allowed_hosts)\n");
  }

  size_t BodyLimit(const Request& r) const override {
    // The path must equal a registered form path exactly. A new handler that reads a posted form
    // has to be added to kFormPaths too, or its body limit stays 0.
    return forms_.count(r.path) ? daemon::kFormBodyLimit : 0;
  }
  // A running historical scan is cancelled now; its task is joined when the
  // context is destroyed.
  void Stop() override { hc_->seeds->Close(); }

 private:
  // The fixed false lets Admit send the reply and refuse the request in one return statement.
  static bool refuse(Response& w, int status, std::string_view text) {
    w.status = status;
    w.set_content(std::string(text), "text/plain; charset=utf-8");
    return false;
  }

  void rewriteLocation(Response& w) const {
    auto it = w.headers.find("Location");
    if (it != w.headers.end()) it->second = RewriteLocation(hc_->base, it->second);
  }

  // Each pattern is registered with the base path in front. Handlers are open unless wrapped in
  // RequireLogin, so a new page that needs a signed-in user must be wrapped here.
  void routes() {
    // The lambdas keep this raw pointer. It holds because the context lives on the heap and the
    // router owns both it and the table.
    const HandlerContext* hc = hc_.get();
    const webui::Renderer* ui = &hc->ui;
    auto path = [hc](std::string_view p) { return hc->base + std::string(p); };
    // Turns a member function into a handler; the pointers are captured by value because the
    // handler outlives this call.
    auto method = [hc](void (HandlerContext::*m)(const Request&, Response&) const) {
      return [hc, m](const Request& r, Response& w) { (hc->*m)(r, w); };
    };
    mux_.Handle(path("/assets/"), [ui](const Request& r, Response& w) { ui->ServeAsset(r, w); });
    mux_.Handle(path("/login"), method(&HandlerContext::LoginGet));
    mux_.Handle(path("/logout"), method(&HandlerContext::Logout));
    mux_.Handle(path("/lang"), [ui](const Request& r, Response& w) { ui->LangHandler(r, w); });
    mux_.Handle(path("/hub_login"), method(&HandlerContext::HubLoginStart));
    mux_.Handle(path("/hub_open"), method(&HandlerContext::HubOpen));
    mux_.Handle(path("/hub_return"), method(&HandlerContext::HubLoginReturn));
    // Registered without a login; the link that NewRouter builds for it carries a token in the
    // query.
    mux_.Handle(path("/sysupdate_probe"), method(&HandlerContext::UpdateProbe));
    mux_.Handle(path("/dashboard"), ui->RequireLogin(method(&HandlerContext::Dashboard)));
    mux_.Handle(path("/runcheck"), ui->RequireLogin(method(&HandlerContext::RunCheck)));
    mux_.Handle(path("/analysis"), ui->RequireLogin(method(&HandlerContext::Analysis)));
    mux_.Handle(path("/weblog"), ui->RequireLogin(method(&HandlerContext::WebLog)));
    mux_.Handle(path("/scandirs"), ui->RequireLogin(method(&HandlerContext::ScanDirs)));
    mux_.Handle(path("/scandirs_save"), ui->RequireLogin(method(&HandlerContext::ScanDirsSave)));
    // Block list, address list, whitelist and exports.
    for (auto [p, m] : {std::pair{"/blocklist", &HandlerContext::Blocklist}, {"/unblock", &HandlerContext::Unblock},
                        {"/ips", &HandlerContext::Ips}, {"/ip_block", &HandlerContext::IpBlock},
                        {"/ip_unblock", &HandlerContext::IpUnblock}, {"/whitelist", &HandlerContext::Whitelist},
                        {"/whitelist_add", &HandlerContext::WhitelistAdd},
                        {"/whitelist_delete", &HandlerContext::WhitelistDelete}, {"/export", &HandlerContext::Export}}) {
      // Only the first entry of the list names std::pair and the rest take its type, so all the
      // handlers listed must have the same signature.
      mux_.Handle(path(p), ui->RequireLogin(method(m)));
    }
    mux_.Handle(path("/resource"), ui->RequireLogin(method(&HandlerContext::Resource)));
    mux_.Handle(path("/resource_save"), ui->RequireLogin(method(&HandlerContext::ResourceSave)));
    mux_.Handle(path("/rules"), ui->RequireLogin(method(&HandlerContext::Rules)));
    mux_.Handle(path("/rules_update"), ui->RequireLogin(method(&HandlerContext::RulesUpdate)));
    mux_.Handle(path("/rules_reset"), ui->RequireLogin(method(&HandlerContext::RulesReset)));
    mux_.Handle(path("/rules_addpath"), ui->RequireLogin(method(&HandlerContext::RulesAddPath)));
    for (auto [p, m] : {std::pair{"/seed", &HandlerContext::SeedPage}, {"/seed/start", &HandlerContext::SeedStart},
                        {"/seed/status", &HandlerContext::SeedStatus}, {"/seed/cancel", &HandlerContext::SeedCancel},
                        {"/seed/apply", &HandlerContext::SeedApply}, {"/seed/clear", &HandlerContext::SeedClear}}) {
      mux_.Handle(path(p), ui->RequireLogin(method(m)));
    }
    for (auto [p, m] : {std::pair{"/sysupdate", &HandlerContext::UpdateCenter},
                        {"/sysupdate_run", &HandlerContext::UpdateRun}, {"/sysupdate_auto", &HandlerContext::UpdateAuto}}) {
      mux_.Handle(path(p), ui->RequireLogin(method(m)));
    }
    // Host linking (open: a host that is not linked has no sign-in yet),
    // settings and the notification history.
    mux_.Handle(path("/hub_link"), method(&HandlerContext::HubLinkStart));
    for (auto [p, m] : {std::pair{"/settings", &HandlerContext::Settings},
                        {"/settings_save", &HandlerContext::SettingsSave},
                        {"/settings_test", &HandlerContext::SettingsTest},
                        {"/fleet_bind", &HandlerContext::FleetBind},
                        {"/notifylog", &HandlerContext::NotifyLog},
                        {"/notifylog_export", &HandlerContext::NotifyLogExport},
                        {"/notifylog_clear", &HandlerContext::NotifyLogClear}}) {
      mux_.Handle(path(p), ui->RequireLogin(method(m)));
    }
    mux_.Handle(path("/"), [hc, ui](const Request& r, Response& w) {
      // This pattern also receives every path under the base that nothing else matched, so only
      // the root itself leads to the dashboard and the rest is not found.
      if (r.path == hc->base + "/") return ui->Redirect(w, r, "/dashboard");
      webui::NotFound(w);
    });
  }

  // Declared before mux_ and so destroyed after it, which keeps the context alive as long as the
  // handlers that point to it.
  std::unique_ptr<HandlerContext> hc_;
  std::set<std::string, std::less<>> forms_;  // base + each form path
  Mux mux_;
};

}  // namespace

// A setting with no stored value reads as an empty string.
std::string HandlerContext::setting(std::string_view name) const {
  return config::SettingRow(rdb, name).value_or("");
}

// On a failed check the redirect is already written when null comes back, so the caller must
// return without touching the response.
webui::SessionPtr HandlerContext::checkedAction(const Request& r, Response& w, std::string_view back) const {
  // Fetched before the check so that a refused request can still leave its message in the session.
  auto s = ui.SessionOf(r);
  if (ui.ActionCheck(r)) return s;
  if (s) s->Fail("請求已過期，請重試");
  ui.Redirect(w, r, back);
  return nullptr;
}

bool HandlerContext::secureCookie(const Request& r) const {
  const std::string v = cfg.Get("web", "cookie_secure", "auto");
  if (v == "true") return true;
  if (v == "false") return false;
  // Reached for "auto" and for any other unrecognised setting: the scheme is then taken from the
  // header a proxy adds in front of the console.
  return r.get_header_value("X-Forwarded-Proto") == "https";
}

void badHost(Response& w) {
  w.status = 400;
  w.set_content("400 bad request: malformed Host header\n", "text/plain; charset=utf-8");
}

// Repeats the Host test of Admit for code that builds addresses, and gives nothing where Admit
// would refuse. A context without a host list accepts any well-formed host.
std::optional<HostPort> HandlerContext::requestHost(const Request& r) const {
  if (r.get_header_value_count("Host") != 1) return std::nullopt;
  auto host = ParseHost(r.get_header_value("Host"));
  if (!host || (hosts && !hosts->Allowed(*host))) return std::nullopt;
  return host;
}

// Gives scheme and host without the base path or a trailing slash; the scheme is http unless the
// forwarded header says https.
std::optional<std::string> HandlerContext::consoleURL(const Request& r) const {
  auto host = requestHost(r);
  if (!host) return std::nullopt;
  const bool https = AsciiLower(r.get_header_value("X-Forwarded-Proto")) == "https";
  return std::string(https ? "https" : "http") + "://" + host->Text();
}

// Fills in the two warnings shared by the pages before handing over to the renderer. A page that
// has set one of them itself keeps its own text.
void HandlerContext::render(Response& w, const Request& r, std::string_view name, std::string_view title,
                            PageData data) const {
  const std::string lang = ui.LangFor(r);
  auto translate = [&](std::string_view id) { return i18n::T(lang, id); };
  if (!data.Has("ToolWarning")) data.Set("ToolWarning", standing::Join(standing::All(), translate));
  if (!data.Has("UpdateWarning")) {
    const std::string reason =
        agent::DecodeBlockedReason(agent::settingValue(rdb, "update.auto_blocked_reason")).Text(translate);
    data.Set("UpdateBlocked", reason);
    // The warning key is set only when there is a reason, whereas UpdateBlocked is set even when
    // empty.
    if (!reason.empty()) data.Set("UpdateWarning", reason);
  }
  ui.Render(w, r, name, title, std::move(data));
}

// Builds the context in dependency order: handles, configuration and base path first, then the
// runners and the renderer's hooks that use them, and the router last.
std::shared_ptr<daemon::RequestHandler> NewRouter(store::DB* db, store::DB* rdb, const config::Config& cfg,
                                                  std::string version, Env env) {
  auto hc = std::make_unique<HandlerContext>();
  hc->db = db;
  // Without a separate read pool, reads go through the writable handle too.
  hc->rdb = rdb ? rdb : db;
  hc->cfg = cfg;
  hc->version = version;
  hc->base = BasePath(cfg);
  hc->hosts = std::make_shared<HostCheck>(cfg);
  hc->hub.caFile = env.hubCAFile;
  hc->notifyEnv = env.notify;
  // The context stores closures that refer back to itself, so they hold a plain pointer. Moving
  // the unique_ptr below doesn't move the object, and the pointer stays good.
  const HandlerContext* self = hc.get();
  // A supplied pass replaces the built-in one and gets no stop token; the built-in pass receives
  // it and can be asked to end early.
  if (env.checkPass) {
    hc->checks = std::make_shared<CheckRunner>([self, pass = env.checkPass] { pass(*self->db, self->cfg); });
  } else {
    hc->checks = std::make_shared<CheckRunner>(
        [self](std::stop_token stop) { runCheckPass(*self->db, self->cfg, std::move(stop)); });
  }
  hc->seeds = newSeedRunner(self, env.seedScan);
  hc->updateEnv = env.updateOps;
  webui::Renderer& ui = hc->ui;
  ui.Base = hc->base;
  ui.Nav.assign(std::begin(kNav), std::end(kNav));
  ui.Version = version;
  ui.BuildRev = updater::RunningBuildRev();
  // Without supplied sessions the process-wide store is used, so routers built that way share
  // their sign-ins.
  ui.Sessions = env.sessions ? env.sessions : webui::ProcessSessions();
  ui.Pages = PageTemplates();
  ui.Secure = [self](const Request& r) { return self->secureCookie(r); };
  // The request is ignored: the language comes from the database or the configuration, the same
  // for every visitor.
  ui.Lang = [self](const Request&) { return ConsoleLang(self->rdb, &self->cfg); };
  ui.SaveLang = [self](const Request& r, std::string_view lang) { return self->saveLang(r, lang); };
  ui.UpdateOverlay = [self]() -> std::string {
    // An empty text means no overlay.
    if (updateops::UpdateRunning(self->rdb).empty()) return "";
    return "正在更新程式，服務將重新啟動…";
  };
  // The probe token is renewed on each use, so it goes through the writable
  // handle.
  ui.UpdateProbeHref = [self]() -> std::string {
    // Returning before the token is requested keeps ordinary page views from writing to the
    // database.
    if (updateops::UpdateRunning(self->rdb).empty()) return "";
    const std::string token = updateops::EnsureProbeToken(self->db);
    if (token.empty()) return "";
    return self->base + "/sysupdate_probe?t=" + webui::QueryEscape(token);
  };
  // A mark left by an update that restarted the service is retired the
  // moment a console exists, so the update cover's poll sees "not running".
  updateops::ClearUpdateRunning(db);
  // Must come last: the move leaves hc empty, while self and the hooks go on pointing at the same
  // object.
  return std::make_shared<router>(std::move(hc));
}

}  // namespace qv::web
