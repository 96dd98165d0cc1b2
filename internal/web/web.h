// The web console: the router with its route table under an optional base
// path, the sign-in through the hub, and the console pages.
//
// Ownership: the router borrows the two database handles and copies the
// configuration; the handles must outlive every server that serves it. The
// router is read-only after NewRouter and serves any number of requests at
// once; its shared mutable state is the process's session store (webui) and
// the database.
#pragma once

#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/seed/seed.h"
#include "internal/updateops/updateops.h"
#include "internal/daemon/console.h"
#include "internal/notify/notify.h"
#include "internal/store/store.h"
#include "internal/web/urlpath.h"
#include "internal/webui/webui.h"

namespace qv::web {

// The console's default language, normalised ("zh-Hant" or "en"): the
// setting "console.lang" when a handle is given and the row holds more than
// white space, else [console] lang of the configuration (default "en"), else
// "en". Commands print their texts for people in it too.
std::string ConsoleLang(store::DB* db, const config::Config* cfg);

// [web] base_path without trailing slashes, with a leading "/" added when
// missing; "" for none.
std::string BasePath(const config::Config& cfg);

// The "collector.scan_dirs" text normalised: entries split at newlines and
// commas, trimmed, cleaned, joined by ", ". The second value names the first
// entry that is not an absolute directory ("" when all are).
std::pair<std::string, std::string> NormaliseScanDirs(std::string_view text);

// The host part of a configured address (the listen address, an entry of
// [web] allowed_hosts): without its port or the brackets of an IPv6 address,
// in lower case, without a trailing dot; "" when malformed. A request's Host
// header is read strictly instead (ParseHost).
std::string HostName(std::string_view hostHeader);

// ---- Value helpers of the page view models that read other packages' tables.

// The rule's display key (a code without one stays as it is).
std::string RuleName(std::string_view code);
// The display key of the rule's log category ("other" for an unknown code;
// a category without a label stays as it is).
std::string RuleCategoryLabel(std::string_view code);
// The display text of one log source.
std::string SourceLabel(std::string_view source);
// A comma list of sources: trimmed, empty parts dropped, each through
// SourceLabel; the label of the empty source ("未知") when nothing is left.
std::vector<std::string> SourceLabels(std::string_view list);
// The display key of a country code.
std::string CountryName(std::string_view code);
// Whether a block (its time, else the fallback time, as stored) predates the
// firewall's enforcement of a truncated target list.
bool NotEnforced(const std::optional<std::string>& blockedAt, std::string_view fallback);
// A clickable address for a virtual host: a name with dots as https://name;
// a port number only with [web] vhost_numeric_host (http://host:port); a
// single label only with [web] vhost_domain (https://label.domain); else the
// host as it is (no link). "" for an empty host.
std::string VhostURL(const config::Config& cfg, std::string_view host, std::string_view suffix);

// What the console reaches outside its database and configuration; the
// defaults are the production ones.
struct Env {
  std::shared_ptr<webui::SessionStore> sessions;  // null: the process's store
  std::string hubCAFile;                          // a CA trusted for the hub instead of the system roots (tests)
  // The run-check pass instead of the real one (tests that must not touch
  // the host's logs or firewall).
  std::function<void(store::DB& db, const config::Config& cfg)> checkPass;
  // The historical scan instead of seed::Run with the console's defaults
  // (null: that one), given the writable handle and the configuration.
  std::function<Status(std::stop_token, store::DB& db, const config::Config& cfg, bool dryRun,
                       const seed::ProgressFn& progress, seed::Result& out)>
      seedScan;
  // Changes the update centre's operations before each use (tests: the
  // child's start, the executable's version line).
  std::function<void(updateops::Ops&)> updateOps;
  // Where the settings page's test notice goes (tests: local stand-ins).
  notify::Env notify;
};

// The path multiplexer: exact patterns and subtree patterns (ending in "/"),
// the longest match wins; a subtree's root without its slash is redirected to
// it; paths with "." or ".." elements or repeated slashes are redirected to
// their clean form; no match: 404 "404 page not found".
class Mux {
 public:
  void Handle(std::string pattern, webui::Handler h);
  void Serve(const webui::Request& r, webui::Response& w) const;

 private:
  std::map<std::string, webui::Handler, std::less<>> exact_;
  std::map<std::string, webui::Handler, std::less<>> subtree_;
};

// The Location a handler wrote, as the browser gets it under the base path:
// a bare console path ("/dashboard") gets the base in front; anything else
// (empty, relative, "//host", an absolute URL, the base itself or a path
// already under it) is kept.
std::string RewriteLocation(std::string_view base, std::string_view location);

struct HandlerContext;

// Builds the router. The update-in-progress mark is cleared on the writable
// handle (a mark left by an update that restarted the service is retired).
std::shared_ptr<daemon::RequestHandler> NewRouter(store::DB* db, store::DB* rdb, const config::Config& cfg,
                                                  std::string version, Env env = {});

// Serves the router over plain HTTP on addr until serving fails; returns the
// failure (the listen error included).
Status Start(const std::string& addr, store::DB* db, store::DB* rdb, const config::Config& cfg,
             std::string version, Env env = {});

}  // namespace qv::web
