// The resource page: the host's CPU, memory and disk samples against the
// alert limits, and the form that changes the limits, sampling and retention.
// The page reads through the read-only pool, so a long detection pass holding
// the writable connection never stalls it; only the save writes.
#include <charconv>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/resource/resource.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

// One choice of the page's time span: value is matched against the query string, span is
// subtracted from the current time, and label stays untranslated until the page is built.
struct rangeSpec {
  std::string_view value;
  std::chrono::hours span;
  std::string_view label;
};

// The order matters, because rangeOf falls back to the second entry by index. The page links only
// to 24h and 7d; the other two are reached through the query string.
constexpr rangeSpec kRanges[] = {
    {"6h", std::chrono::hours(6), "最近 6 小時"},
    {"24h", std::chrono::hours(24), "最近 24 小時"},
    {"48h", std::chrono::hours(48), "最近 48 小時"},
    {"7d", std::chrono::hours(168), "最近 7 天"},
};

// The result refers into the constant table, so it stays valid for the life of the program.
const rangeSpec& rangeOf(std::string_view value) {
  for (const auto& r : kRanges) {
    if (r.value == value) return r;
  }
  // A missing or unknown value gives 24h.
  return kRanges[1];
}

}  // namespace

// Out-of-range input is not pulled to the nearest bound but ignored. With 0 to 100 and a current
// value of 80, "90" gives 90 while "150", "abc" and "" all give 80.
int clampField(std::string_view text, int lowest, int highest, int current) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end check is what rejects "80%".
  // It skips no leading blanks, which is why ResourceSave trims first.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return current;
  return v >= lowest && v <= highest ? v : current;
}

std::vector<reading> nil2readings(std::string_view lang, std::optional<double> cpu, std::optional<double> mem,
                                  std::optional<double> disk) {
  std::vector<reading> out;
  const std::pair<std::string_view, std::optional<double>> figures[] = {{"CPU", cpu}, {"記憶體", mem}, {"磁碟", disk}};
  for (const auto& [label, v] : figures) {
    reading r;
    r.Label = i18n::T(lang, label);
    // Measured is kept apart from the text so that a true 0.0% is not taken for a missing figure.
    r.Measured = v.has_value();
    r.Value = v ? Sprintf("%.1f%%", *v) : "—";
    out.push_back(std::move(r));
  }
  return out;
}

// The last figure present in the vector wins, so the samples must run from oldest to newest for
// this to be the latest reading.
std::vector<reading> latestReading(const std::vector<resource::Point>& samples, std::string_view lang) {
  std::optional<double> cpu, mem, disk;
  for (const auto& p : samples) {
    // A sample that lacks a figure leaves the earlier one standing, so the three results can come
    // from different samples.
    if (p.CPU) cpu = p.CPU;
    if (p.Mem) mem = p.Mem;
    if (p.Disk) disk = p.Disk;
  }
  return nil2readings(lang, cpu, mem, disk);
}

webui::ChartView resourceChart(const std::vector<resource::Point>& samples, const resource::Config& c,
                               std::string_view lang) {
  std::vector<TimePoint> times;
  // Translated here: the tooltip's data carries the names as given.
  std::vector<webui::ChartInput> lines = {
      {"CPU", "#38bdf8", {}}, {i18n::T(lang, "記憶體"), "#a78bfa", {}}, {i18n::T(lang, "磁碟"), "#fbbf24", {}}};
  for (const auto& p : samples) {
    times.push_back(p.At);
    // A missing figure is pushed as well. Skipping it would make the line shorter than times and
    // shift its later points to the wrong moments.
    lines[0].Values.push_back(p.CPU);
    lines[1].Values.push_back(p.Mem);
    lines[2].Values.push_back(p.Disk);
  }
  std::vector<webui::ChartMark> marks;
  std::vector<int> marked;
  for (int limit : {c.CPUPct, c.MemPct, c.DiskPct}) {
    // A limit of 0 means no alert and gets no mark, and equal limits share one: 90, 90 and 85 give
    // marks labelled 90% and 85%.
    if (limit <= 0 || std::find(marked.begin(), marked.end(), limit) != marked.end()) continue;
    marked.push_back(limit);
    marks.push_back({Sprintf("%d%%", limit), 0, "#f87171"});
  }
  auto view = webui::BuildChart(times, lines, 100.0, "%", marks);
  view.Note = "虛線為告警門檻；線段中斷處代表該時段沒有量測（未量測不等於 0%）";
  return view;
}

void HandlerContext::Resource(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  const resource::Config c = resource::Load(rdb, &cfg);
  const rangeSpec& range = rangeOf(webui::QueryValue(r, "range"));
  std::vector<resource::Point> samples;
  if (auto pts = resource::Points(rdb, std::chrono::system_clock::now() - range.span); pts) {
    samples = std::move(*pts);
  } else {
    // The failure is only logged; the page still renders, with no samples, so the limits form
    // stays usable.
    log::Printf("ERROR: [resource] reading the samples: {}", pts.error().message());
  }

  PageData d;
  for (std::string_view v : {"24h", "7d"}) {
    PageData link;
    link.Set("Label", i18n::T(lang, v == "24h" ? "24 小時" : "7 天"));
    link.Set("URL", ui.URL("/resource") + "?range=" + std::string(v));
    // With 6h or 48h in the query string neither link is active.
    link.Flag("Active", range.value == v);
    d.lists["RangeLinks"].push_back(std::move(link));
  }
  for (const auto& rd : latestReading(samples, lang)) {
    PageData row;
    row.Set("Label", rd.Label).Set("Value", rd.Value).Flag("Measured", rd.Measured);
    d.lists["Latest"].push_back(std::move(row));
  }
  d.includes["CHART"] = {"_chart.html",
                         webui::ChartData(resourceChart(samples, c, lang), "res", i18n::T(lang, "資源使用率"), lang)};
  d.Set("CPUPct", std::to_string(c.CPUPct)).Set("MemPct", std::to_string(c.MemPct));
  d.Set("DiskPct", std::to_string(c.DiskPct)).Set("SampleMinutes", std::to_string(c.SampleMinutes));
  d.Set("RetainDays", std::to_string(c.RetainDays));
  // This counts sample rows, including those where some of the three figures are missing.
  d.Set("SampleCountText", i18n::Tf(lang, "這個區間共有 %v 筆量測。", webui::FormatNum(int64_t(samples.size()))));
  d.Set("AlertHint", i18n::Tf(lang, "連續 %v 次量測超過門檻才寄信，回到門檻以下會再寄一封。門檻填 0 表示這一項不告警。", 3));
  d.Set("RangeLabel", i18n::T(lang, range.label));
  d.Flag("Saved", webui::QueryValue(r, "saved") == "1");
  d.Set("SaveHref", ui.URL("/resource_save"));
  render(w, r, "resource", i18n::T(lang, "資源監控"), std::move(d));
}

// The stored configuration is the starting point, so a rejected field keeps its present value
// while the others are still saved, without a message for that field.
void HandlerContext::ResourceSave(const Request& r, Response& w) const {
  if (!ui.ActionCheck(r)) return ui.Redirect(w, r, "/resource");
  resource::Config c = resource::Load(rdb, &cfg);
  auto field = [&r](std::string_view name, int lo, int hi, int current) {
    return clampField(Trimmed(webui::FormValue(r, name)), lo, hi, current);
  };
  // The limits may be 0, which turns that alert off, but the interval and the retention start at
  // 1. The interval's upper bound of 1440 minutes is one day.
  c.CPUPct = field("cpu_pct", 0, 100, c.CPUPct);
  c.MemPct = field("mem_pct", 0, 100, c.MemPct);
  c.DiskPct = field("disk_pct", 0, 100, c.DiskPct);
  c.SampleMinutes = field("sample_minutes", 1, 1440, c.SampleMinutes);
  c.RetainDays = field("retain_days", 1, 3650, c.RetainDays);
  if (auto st = resource::Save(db, c); !st) {
    log::Printf("ERROR: [resource] saving the thresholds: {}", st.error().message());
    // The message waits in the session for the page that follows the redirect; without a session
    // only the log has it.
    if (auto s = ui.SessionOf(r)) s->Fail("更新失敗：%v", {st.error().message()});
    return ui.Redirect(w, r, "/resource");
  }
  // Resource turns this query value into its Saved flag. Redirecting after the post also keeps a
  // browser reload from sending the form again.
  ui.Redirect(w, r, "/resource?saved=1");
}

}  // namespace qv::web
