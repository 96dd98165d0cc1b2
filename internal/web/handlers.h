// The router's context and the handlers of the console's pages (package
// internal).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/notify/notify.h"
#include "internal/resource/resource.h"
#include "internal/seed/seed.h"
#include "internal/updateops/updateops.h"
#include "internal/web/hostport.h"
#include "internal/web/web.h"

namespace qv::web {
class CheckRunner;
struct settingsForm;
class SeedRunner;
}

namespace qv::web {

using webui::PageData;
using webui::Request;
using webui::Response;

// The page templates of the console, compiled in: "<page>.html" and the
// partials "_*.html".
const webui::FileTree& PageTemplates();

// Whether a request's parsed Host names this console: a loopback name or
// address, the listen address's host, the machine's name and addresses, or
// an entry of [web] allowed_hosts (names or addresses, separated by commas
// or blanks; a port is ignored).
class HostCheck {
 public:
  explicit HostCheck(const config::Config& cfg);
  bool Allowed(const HostPort& host) const;

 private:
  bool ownAddress(const std::string& addr) const;

  std::set<std::string> names_;  // lower case; addresses in canonical form
  mutable std::mutex mu_;
  mutable std::set<std::string> own_;  // the machine's addresses when last read
  mutable std::chrono::steady_clock::time_point loaded_;
};

// The sign-ins started at /hub_login and /hub_open that have not come back:
// each starting browser gets a token in a cookie, and /hub_return exchanges
// a grant only for a browser that holds a live one, which it uses up. A
// token lives kLife; at most kMax are kept, the oldest forgotten first. Safe
// for any number of requests at once.
class SignInStarts {
 public:
  static constexpr size_t kMax = 1024;
  static constexpr std::chrono::minutes kLife{10};

  // A new token, remembered until kLife from now.
  Result<std::string> Start();
  // Whether token was given out, is unexpired and not used up.
  bool Live(std::string_view token) const;
  // Uses token up; true only for the one caller that found it live.
  bool Take(std::string_view token);

 private:
  static std::string key(std::string_view token);  // what is kept of a token: its hash

  mutable std::mutex mu_;
  std::map<std::string, TimePoint> until_;  // by key
};

// The hub exchanges that requests wait on at once (a grant, a claim, a link
// start), bounded: each may take seconds, and a request waiting on one holds
// a connection thread that no eviction frees.
class HubExchanges {
 public:
  static constexpr int kMax = 4;

  // One exchange's place, given back when it is destroyed; false when every
  // place was taken.
  class Slot {
   public:
    explicit Slot(std::atomic<int>* used) : used_(used) {}
    Slot(Slot&& o) noexcept : used_(std::exchange(o.used_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (used_) used_->fetch_sub(1);
    }
    explicit operator bool() const { return used_ != nullptr; }

   private:
    std::atomic<int>* used_;
  };
  Slot Take();

 private:
  std::atomic<int> used_{0};
};

// 400 for a request without one Host header that is exactly host[:port].
void badHost(Response& w);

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
  notify::Env notifyEnv;                // where the settings page's notifiers send (tests: stand-ins)
  // The historical scan; set by NewRouter. Last, so it is destroyed first:
  // its destructor cancels and joins a running scan while db is still open.
  std::shared_ptr<SeedRunner> seeds;

  // Draws a page with the standing tool warning and the update notices.
  void render(Response& w, const Request& r, std::string_view name, std::string_view title, PageData data = {}) const;
  // The names this console answers to; set by NewRouter.
  std::shared_ptr<HostCheck> hosts;
  std::shared_ptr<SignInStarts> signIns = std::make_shared<SignInStarts>();
  std::shared_ptr<HubExchanges> exchanges = std::make_shared<HubExchanges>();
  // The request's one Host header when it is exactly host[:port] and names
  // this console (any name while hosts is unset); none otherwise.
  std::optional<HostPort> requestHost(const Request& r) const;
  // "https" when the request came over TLS or through a proxy that says so,
  // "://", then the request's host and port as parsed (requestHost); none
  // when there is no such host (the router refuses such a request before
  // any handler runs).
  std::optional<std::string> consoleURL(const Request& r) const;
  bool secureCookie(const Request& r) const;
  std::string setting(std::string_view name) const;  // through the read-only pool
  // The action check of a POST action: its session when the check passes;
  // otherwise the expired-request message, a redirect to back and null.
  webui::SessionPtr checkedAction(const Request& r, Response& w, std::string_view back) const;

  // Sign-in and sign-out (hublogin.cc).
  void LoginGet(const Request& r, Response& w) const;
  void Logout(const Request& r, Response& w) const;
  void HubLoginStart(const Request& r, Response& w) const;
  void HubOpen(const Request& r, Response& w) const;
  void HubLoginReturn(const Request& r, Response& w) const;
  void startHubSession(Response& w, const Request& r, int64_t userID, const std::string& username,
                       const std::string& lang) const;
  void renderLoginErrorTitled(Response& w, const Request& r, std::string_view title, std::string_view message) const;
  // Gives the browser a sign-in token in its cookie; false (logged) when no
  // token could be made.
  bool startSignIn(Response& w, const Request& r) const;
  // The sign-in page with a message under the status given (403 for a
  // grant or claim from a browser that did not start it).
  void refuseReturn(Response& w, const Request& r, int status, std::string_view message) const;
  // Every hub exchange place is taken: 503 with the sign-in page, at once.
  void hubBusy(Response& w, const Request& r) const;
  PageData loginData(const Request& r) const;
  void audit(std::string_view action, std::optional<int64_t> userID, std::string_view detail, const Request& r,
             std::string_view target = "") const;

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

  // Resource monitoring (resource_handlers.cc).
  void Resource(const Request& r, Response& w) const;
  void ResourceSave(const Request& r, Response& w) const;

  // Detection rules and their health (rules_handlers.cc).
  void Rules(const Request& r, Response& w) const;
  void RulesUpdate(const Request& r, Response& w) const;
  void RulesReset(const Request& r, Response& w) const;
  void RulesAddPath(const Request& r, Response& w) const;

  // Host linking (hublink.cc).
  void HubLinkStart(const Request& r, Response& w) const;
  bool sameOrigin(const Request& r) const;
  // Whether the request's link cookie names the browser that started the
  // pending link.
  bool startedLink(const Request& r) const;
  // The pending link's URL and the time left; ("", 0) when there is none.
  std::pair<std::string, std::chrono::nanoseconds> pendingLink(const Request& r) const;
  void clearPendingLink() const;
  void finishLink(Response& w, const Request& r, const std::string& claim, const std::string& grant) const;
  // LinkStart's and LinkClaim's parameters with text as the return URL or claim.
  agent::LinkParams linkParams(std::string text) const;

  // Settings and unbinding (settings_handlers.cc).
  // The page's model from the effective settings; the language is the
  // request's, else the console's.
  settingsForm loadSettingsForm(const Request* r) const;
  void Settings(const Request& r, Response& w) const;
  void SettingsSave(const Request& r, Response& w) const;
  void SettingsTest(const Request& r, Response& w) const;
  void FleetBind(const Request& r, Response& w) const;

  // Notification history (notifylog_handlers.cc).
  void NotifyLog(const Request& r, Response& w) const;
  void NotifyLogExport(const Request& r, Response& w) const;
  void NotifyLogClear(const Request& r, Response& w) const;
  // Historical scan (seed_handlers.cc).
  void SeedPage(const Request& r, Response& w) const;
  void SeedStart(const Request& r, Response& w) const;
  void SeedStatus(const Request& r, Response& w) const;
  void SeedCancel(const Request& r, Response& w) const;
  void SeedApply(const Request& r, Response& w) const;
  void SeedClear(const Request& r, Response& w) const;
  void seedAudit(const Request& r, std::string_view action, std::string_view target) const;

  // Update centre (update_handlers.cc).
  void UpdateCenter(const Request& r, Response& w) const;
  void UpdateAuto(const Request& r, Response& w) const;
  void UpdateRun(const Request& r, Response& w) const;
  void runBinaryUpdate(const Request& r, Response& w, std::string_view action) const;
  void UpdateProbe(const Request& r, Response& w) const;
  void writeUpdateStatus(Response& w, std::string_view lang) const;
  void auditAuto(std::optional<int64_t> userID, std::string_view target, const Request& r, bool before,
                 bool after) const;
  void auditRun(const Request& r, std::string_view action, std::string_view detail) const;
  // Changes the update operations of a request (tests); null: none.
  std::function<void(updateops::Ops&)> updateEnv;
  // Held while a program update is decided and marked.
  std::shared_ptr<std::mutex> updateStart = std::make_shared<std::mutex>();
};

// ---- Resource page view model (resource_handlers.cc).

struct reading {
  std::string Label;  // translated metric name
  std::string Value;  // "12.5%", or "—" when never measured
  bool Measured = false;
};

// The text as a decimal integer within lowest..highest, else current.
int clampField(std::string_view text, int lowest, int highest, int current);
// The three figures CPU, memory, disk.
std::vector<reading> nil2readings(std::string_view lang, std::optional<double> cpu, std::optional<double> mem,
                                  std::optional<double> disk);
// Each metric's last present value over the samples, on its own.
std::vector<reading> latestReading(const std::vector<resource::Point>& samples, std::string_view lang);
// The three lines with one mark per distinct limit above 0.
webui::ChartView resourceChart(const std::vector<resource::Point>& samples, const resource::Config& c,
                               std::string_view lang);

// ---- Rules page view model (rules_handlers.cc).

struct ruleRow {
  std::string Code, Name;
  bool Enabled = false;
  int64_t Threshold = 0, Window = 0;
  std::string Severity;
  bool HasParams = false, IsDefault = false, HasDefault = false;
  std::string UpdatedAt, Category;
};

struct ruleGroup {
  std::string Category, Name;
  std::vector<ruleRow> Rules;
};

struct ruleHealthRow {
  std::string Code, Name;
  int64_t Hits30 = 0, Blocked30 = 0, Sample = 0, Unblocked = 0, UnblockRate = 0, Reoffense = 0, ReoffenseRate = 0;
  std::string Status;  // translated
};

struct thresholdSuggestion {
  std::string Code, Name;
  int64_t Current = 0, Window = 0;
  bool Enabled = false;
  int64_t P95 = 0, Suggested = 0, Sample = 0;
  bool OK = false;
};

struct pathSuggestion {
  std::string Path;
  int64_t Attackers = 0;
};

// Rows collected by log category in the fixed category order.
std::vector<ruleGroup> groupByCategory(const std::vector<ruleRow>& rows);
// Every rule's last 30 days, then the block origins that are not rules.
std::vector<ruleHealthRow> ruleHealth(store::DB* db, std::string_view lang);
// Nearest-rank 95th percentile of an ordinary visitor's daily column
// ("err_403_404" or "err_404_paths") over 30 days, and the sample size.
std::pair<int64_t, int64_t> p95Of(store::DB* db, std::string_view column);
// Advisory thresholds for R7 and R8.
std::vector<thresholdSuggestion> thresholdSuggestions(store::DB* db);
// The "paths" list of the rule's parameters (stored, else built in).
std::vector<std::string> rulePathPatterns(store::DB* db, std::string_view code);
// Too short or too common to be a pattern. "%" and "_" act as wildcards in
// detection's LIKE match, so they do not count toward the length.
bool pathTooGeneric(std::string_view path);
// Paths probed by 3 or more attackers that R2 and R10 do not cover yet.
std::vector<pathSuggestion> pathSuggestions(store::DB* db, size_t max);

// ---- Historical scan (seed_handlers.cc).

// One page of a scan's findings: page and pages (1-based), rows [From, To).
struct SeedPager {
  int64_t Page = 1, Pages = 1;
  size_t From = 0, To = 0;
};
// 50 findings a page; a "p" that does not parse or is below 2 gives page 1,
// one beyond the last the last.
SeedPager seedPager(size_t findings, std::string_view p);
// JSON text with "<", ">" and "&" written as \u escapes (they only occur
// inside strings), so no answer reads as markup.
std::string EscapeJSONMarkup(std::string_view json);

// ---- Update centre (update_handlers.cc).

// The page keys of the update centre for a status record: tags, hints and
// which buttons are drawn. updateBlocked: the automatic update's blocked
// reason as text; download: the installers' page ("" for none).
PageData updateCentreData(const updateops::Status& st, std::string_view lang, std::string_view updateBlocked,
                          std::string_view download);
// Sends the response's body as it stands, then runs `then` once it has been
// written to the connection (cpp-httplib calls it when the response ends).
void startAfterResponse(Response& w, std::function<void()> then);

// The probe's answer: build_rev, then phase (in lang), running and target
// only while target is not empty, then version; markup characters escaped,
// a line break at the end.
std::string updateStatusJSON(std::string_view buildRev, std::string_view version, std::string_view target,
                             std::string_view lang);

}  // namespace qv::web
