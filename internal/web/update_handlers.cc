// The update centre: the page, its actions and the probe the update cover
// polls while the service restarts into a new version.
#include <nlohmann/json.hpp>

#include "internal/i18n/i18n.h"
#include "internal/updateops/updateops.h"
#include "internal/updater/updater.h"
#include "internal/web/handlers.h"

namespace qv::web {

std::string updateStatusJSON(std::string_view buildRev, std::string_view version, std::string_view target,
                             std::string_view lang) {
  nlohmann::ordered_json j;
  j["build_rev"] = buildRev;
  if (!target.empty()) j["phase"] = i18n::Tf(lang, "正在更新至 %s，服務將重新啟動…", std::string(target));
  j["running"] = !target.empty();
  if (!target.empty()) j["target"] = target;
  j["version"] = version;
  return EscapeJSONMarkup(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

void HandlerContext::writeUpdateStatus(Response& w, std::string_view lang) const {
  w.status = 200;
  w.set_header("Cache-Control", "no-store");
  w.set_content(updateStatusJSON(updater::RunningBuildRev(), version, updateops::UpdateRunning(rdb), lang),
                "application/json; charset=utf-8");
}

// Open route: without a valid token it answers exactly as an unknown path,
// so it tells nothing about an update to anyone who has not started one.
void HandlerContext::UpdateProbe(const Request& r, Response& w) const {
  if (!updateops::ProbeTokenValid(db, webui::QueryValue(r, "t"))) return webui::NotFound(w);
  writeUpdateStatus(w, ConsoleLang(rdb, &cfg));
}

}  // namespace qv::web
