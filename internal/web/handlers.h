// The router's context and the handlers of the console's pages (package
// internal).
#pragma once

#include "internal/agent/agent.h"
#include "internal/web/web.h"

namespace qv::web {
class CheckRunner;
}

namespace qv::web {

using webui::PageData;
using webui::Request;
using webui::Response;

// The page templates of the console, compiled in: "<page>.html" and the
// partials "_*.html".
const webui::FileTree& PageTemplates();

// One per router; read-only after NewRouter.
struct HandlerContext {
  store::DB* db = nullptr;   // writable, one connection: only for writes
  store::DB* rdb = nullptr;  // read-only pool: every read of a page or hook
  config::Config cfg;
  std::string version;
  std::string base;
  agent::Env hub;  // what the hub calls trust (a test's CA)
  webui::Renderer ui;
  std::shared_ptr<CheckRunner> checks;  // the run-check passes; set by NewRouter

  // Draws a page with the standing tool warning and the update notices.
  void render(Response& w, const Request& r, std::string_view name, std::string_view title, PageData data = {}) const;
  // "https" when the request came over TLS or through a proxy that says so,
  // then the Host header as sent.
  std::string consoleURL(const Request& r) const;
  bool secureCookie(const Request& r) const;
  std::string setting(std::string_view name) const;  // through the read-only pool

  // Sign-in and sign-out (hublogin.cc).
  void LoginGet(const Request& r, Response& w) const;
  void Logout(const Request& r, Response& w) const;
  void HubLoginStart(const Request& r, Response& w) const;
  void HubOpen(const Request& r, Response& w) const;
  void HubLoginReturn(const Request& r, Response& w) const;
  void startHubSession(Response& w, const Request& r, int64_t userID, const std::string& username,
                       const std::string& lang) const;
  void renderLoginErrorTitled(Response& w, const Request& r, std::string_view title, std::string_view message) const;
  PageData loginData(const Request& r) const;
  void audit(std::string_view action, std::optional<int64_t> userID, std::string_view detail,
             const Request& r) const;

  // The hub side of the sign-in (hubwiring.cc).
  std::string hubConsoleURL() const;
  void refreshBinding() const;
  Result<std::tuple<int64_t, std::string, std::string>> exchangeGrant(const std::string& grant) const;
  Status saveLang(const Request& r, std::string_view lang) const;
  std::string agentUID() const;
  bool isBound() const;

  // Dashboard and run-check (dashboard.cc), analysis (analysis.cc), log
  // sources (weblog.cc).
  void Dashboard(const Request& r, Response& w) const;
  void RunCheck(const Request& r, Response& w) const;
  void Analysis(const Request& r, Response& w) const;
  void WebLog(const Request& r, Response& w) const;
  // Block list and unblock (blocklist_handlers.cc).
  void Blocklist(const Request& r, Response& w) const;
  void Unblock(const Request& r, Response& w) const;
  // Lifts the block of the form's "ip" for /unblock and /ip_unblock: the
  // action check, the row update, the audit row and the firewall sync, each
  // outcome as the session's one-shot message (dbFailed and notBlocked are
  // the page's own texts). Then 302 to back.
  void liftBlock(const Request& r, Response& w, std::string_view back, std::string_view dbFailed,
                 std::string_view notBlocked) const;
  // One firewall pass now; its outcome is recorded for the pages.
  void syncFirewall() const;

  // Address list, manual block and unblock (ips_handlers.cc).
  void Ips(const Request& r, Response& w) const;
  void IpBlock(const Request& r, Response& w) const;
  void IpUnblock(const Request& r, Response& w) const;

  // Whitelist and the CSV exports (whitelist_handlers.cc, export_handlers.cc).
  void Whitelist(const Request& r, Response& w) const;
  void WhitelistAdd(const Request& r, Response& w) const;
  void WhitelistDelete(const Request& r, Response& w) const;
  void Export(const Request& r, Response& w) const;

  // Scan directories (scandirs_handlers.cc).
  void ScanDirs(const Request& r, Response& w) const;
  void ScanDirsSave(const Request& r, Response& w) const;
};

}  // namespace qv::web
