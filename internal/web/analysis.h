// The analysis page's view model (package internal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/store/store.h"
#include "internal/web/sources.h"

namespace qv::web {

struct HeatCell {
  int Hour = 0;
  int64_t Value = 0;
  double Alpha = 0;  // colour strength 0..1
};

struct HeatmapRow {
  std::string Label;  // weekday label, Monday first
  std::vector<HeatCell> Cells;  // hours 0..23
};

struct WebsiteRow {
  std::string URL;
  int64_t Hits = 0;
  int64_t Visits = 0;  // sum of the hourly distinct-address counts
  int64_t Days = 0;
  std::string VhostList;  // the site's virtual-host names joined by ","
};

struct DailyTrendPoint {
  std::string Date;
  int64_t Requests = 0, AttackerHits = 0, RobotHits = 0, FixedHits = 0, AppHits = 0;
  int64_t UniqueIps = 0, AttackerIps = 0, RobotIps = 0, FixedIps = 0, AppIps = 0;
};

struct AnalysisView {
  std::vector<std::string> VhostList;  // site URLs, byte order
  std::string SelectedURL;
  std::vector<SourceOption> Sources;
  std::string SrcFilter;
  int64_t MaxCell = 0;
  std::vector<HeatmapRow> Heatmap;      // seven rows, Monday to Sunday
  std::vector<WebsiteRow> TopWebsites;  // every site by hits descending
  std::vector<DailyTrendPoint> Trend;   // the newest 30 days, oldest first
};

// Alpha of a heatmap cell: 0 below 1, else value / max raised to at least 0.08.
double heatAlpha(int64_t value, int64_t max);
AnalysisView analysisView(store::DB& db, const config::Config& cfg, std::string_view src, std::string_view vhost);

}  // namespace qv::web
