// The dashboard's view model, the attack map data and the run-check runner
// (package internal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/config/config.h"
#include "internal/geomap/geomap.h"
#include "internal/store/store.h"
#include "internal/web/sources.h"
#include "internal/webui/webui.h"

namespace qv::web {

// One virtual host's server errors on the access-log day.
struct ServerErrorRow {
  std::string Vhost;
  int64_t E500 = 0, E502 = 0, E503 = 0, Eother = 0, Total = 0;
  std::string LastError;  // as stored
};

// One currently blocked address.
struct RecentAlert {
  std::string ClientIP, RuleCode, Severity, DetectedAt;
};

struct AttackMap {
  std::string CityJSON;     // JSON array safe inside a script or attribute; "null" text when none
  std::string CountryJSON;  // likewise
  std::vector<geomap::CountryStat> Top;
  bool HasGeo = false;
};

struct DashboardView {
  std::string Date;  // newest day of the access log and of every panel; "" without rows
  std::vector<SourcePanel> Panels;
  std::vector<ServerErrorRow> ServerErrors;
  int64_t BlockedCount = 0, Err4xx = 0, Err5xx = 0;
  std::vector<RecentAlert> Recent;
  AttackMap Map;
  geomap::LatLon Home{};
  std::string BlockedSpark, Err4xxSpark, Err5xxSpark;
  blocker::BackendStatus Blocker;
};

// Everything the dashboard shows, read through db (the read-only pool).
DashboardView dashboardView(store::DB& db, const config::Config& cfg, TimePoint now);
// The counts of the seven local calendar days ending with the day of now,
// oldest first, from sql's rows of ("YYYY-MM-DD", count); 0 for a day
// without a row.
std::vector<int64_t> seriesByDay(store::DB& db, std::string_view sql, TimePoint now);
// The page keys of the dashboard template.
webui::PageData dashboardData(const DashboardView& v, std::string_view lang, const webui::Renderer& ui);
// Every address ever blocked, clustered by country and city position.
AttackMap attackMapData(store::DB& db, int top);
// "map.home_auto", else "map.home", else 23.7, 121.0.
geomap::LatLon homePosition(store::DB& db, const config::Config& cfg);
// The source panels as template rows, labels translated.
webui::PageData panelData(const std::vector<SourcePanel>& panels, std::string_view lang);

// Collection, detection, aggregation, classification and one firewall sync,
// each step whatever the previous one returned, as one pass that takes turns
// with the other passes over the database (nothing runs when stop comes
// while it waits for its turn).
void runCheckPass(store::DB& db, const config::Config& cfg, std::stop_token stop = {});

// The run-check passes: one task runs them one after another, and at most one
// waits while a pass runs (a queue request meanwhile joins the waiting one).
// The destructor lets a running pass finish (one still waiting for its turn
// does not run), drops a waiting one and joins the task; the owner destroys
// the runner before it closes the handles the pass uses.
class CheckRunner {
 public:
  explicit CheckRunner(std::function<void()> pass);
  // A pass that is given the runner's stop token.
  explicit CheckRunner(std::function<void(std::stop_token)> pass);
  ~CheckRunner();
  CheckRunner(const CheckRunner&) = delete;
  CheckRunner& operator=(const CheckRunner&) = delete;

  // Asks for a pass and returns at once.
  void Queue();
  // Waits until n passes have ended (tests).
  bool WaitDone(int64_t n, std::chrono::milliseconds limit);

 private:
  void loop(std::stop_token stop);

  std::function<void(std::stop_token)> pass_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any doneCv_;
  bool pending_ = false;  // guarded by mu_
  int64_t done_ = 0;      // guarded by mu_
  std::jthread thread_;   // last: started after the fields it reads
};

}  // namespace qv::web
