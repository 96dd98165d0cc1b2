// Server-side line charts (SVG), sparklines and local-time text.
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/i18n/i18n.h"
#include "internal/webui/webui.h"

namespace qv::webui {

namespace {

// The plot area inside the SVG: x runs from 38 to 708 and y from 12 at the top to 194 at the
// bottom. ChartData places the grid from the ChartView's own sizes, so both must describe the same
// box.
constexpr double kPadL = 38, kPadT = 12, kPlotW = 670, kPlotH = 182;
constexpr size_t kMaxPoints = 120;

std::tm localTm(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string tmText(const std::tm& tm, const char* layout) {
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

}  // namespace

// Averages the values into n buckets and leaves a bucket without values empty, so that gaps
// survive. The integer bounds cover each index once: 300 values in 120 buckets put indexes 0 and 1
// in the first bucket and 2 to 4 in the second.
std::vector<std::optional<double>> Bucket(std::span<const std::optional<double>> values, size_t n) {
  const size_t L = values.size();
  if (L <= n) return {values.begin(), values.end()};
  std::vector<std::optional<double>> out(n);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    int count = 0;
    for (size_t j = L * i / n; j < L * (i + 1) / n; ++j) {
      if (values[j]) {
        sum += *values[j];
        ++count;
      }
    }
    if (count) out[i] = sum / count;
  }
  return out;
}

std::string FormatTick(double value, std::string_view unit) {
  if (value >= 100 || value == std::trunc(value)) {
    return fmt::format("{}{}", static_cast<int64_t>(value + 0.5), unit);
  }
  return fmt::format("{:.1f}{}", value, unit);
}

// Reads the number a label starts with: "80%" gives 80. A label without a leading number gives 0,
// which BuildChart draws on the base line.
double ParseMarkValue(std::string_view label) {
  if (label.ends_with("%")) label.remove_suffix(1);
  std::string s(label);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return 0;
  return v;
}

ChartView BuildChart(std::span<const TimePoint> timesIn, std::span<const ChartInput> lines, double max,
                     std::string_view unit, std::span<const ChartMark> marks) {
  ChartView v;
  v.Unit = unit;
  std::vector<TimePoint> times(timesIn.begin(), timesIn.end());
  std::vector<std::vector<std::optional<double>>> values;
  for (const auto& l : lines) values.push_back(l.Values);
  if (times.size() > kMaxPoints) {
    const size_t N = times.size();
    std::vector<TimePoint> kept;
    // Takes the time at the start of each bucket, with the same N * i / 120 bounds as Bucket, so
    // times and values of equal length stay aligned.
    for (size_t i = 0; i < kMaxPoints; ++i) kept.push_back(times[N * i / kMaxPoints]);
    times = std::move(kept);
    for (auto& vals : values) vals = Bucket(vals, kMaxPoints);
  }
  double biggest = 0;
  bool any = false;
  for (const auto& vals : values) {
    for (const auto& x : vals) {
      if (x) {
        biggest = any ? std::max(biggest, *x) : *x;
        any = true;
      }
    }
  }
  if (times.empty() || !any) {
    v.Empty = true;
    return v;
  }
  double top = max;
  // A max of zero or less asks for a scale from the data with 15% headroom: a biggest value of 40
  // gives a top of about 46. The last fallback keeps top positive, since yOf divides by it.
  if (top <= 0) {
    top = biggest * 1.15;
    if (top <= 0) top = 1;
  }
  const size_t N = times.size();
  // N is at least 1 after the return above. A single point sits in the middle, at 373, which also
  // avoids dividing by N - 1.
  auto xOf = [&](size_t i) { return N == 1 ? kPadL + 0.5 * kPlotW : kPadL + static_cast<double>(i) * kPlotW / static_cast<double>(N - 1); };
  // SVG y grows downwards. Values are clamped to the scale: with a top of 100, 50 lands at 103 and
  // 130 at 12, the upper edge.
  auto yOf = [&](double val) { return kPlotH * (1 - std::clamp(val, 0.0, top) / top) + kPadT; };
  const double base = kPlotH + kPadT;

  for (size_t li = 0; li < lines.size(); ++li) {
    ChartSeries s;
    s.Name = lines[li].Name;
    s.Color = lines[li].Color;
    std::vector<std::vector<std::string>> segments;
    std::vector<std::string> cur;
    std::optional<size_t> newest;
    const auto& vals = values[li];
    auto close = [&] {
      // A lone point makes no line and is left out of the segments, though it still sets Present
      // and Last.
      if (cur.size() > 1) segments.push_back(cur);
      cur.clear();
    };
    for (size_t i = 0; i < N && i < vals.size(); ++i) {
      if (vals[i]) {
        cur.push_back(fmt::format("{:.1f},{:.1f}", xOf(i), yOf(*vals[i])));
        newest = i;
        s.Present = true;
      } else {
        close();
      }
    }
    close();
    std::vector<std::string> joined;
    for (const auto& seg : segments) {
      std::string j;
      for (const auto& p : seg) j += (j.empty() ? "" : " ") + p;
      joined.push_back(j);
    }
    // Two spaces separate segments and one separates points; ChartData splits on the double space,
    // so the two must change together.
    for (const auto& j : joined) s.Points += (s.Points.empty() ? "" : "  ") + j;
    if (!newest) {
      s.Last = "—";
    } else {
      const double last = *vals[*newest];
      s.Last = unit.empty() ? fmt::format("{:.0f}", last) : fmt::format("{:.1f}{}", last, unit);
    }
    if (segments.size() == 1) {
      std::string path;
      for (const auto& p : segments[0]) path += (path.empty() ? "" : " L") + p;
      const double firstX = std::strtod(segments[0][0].c_str(), nullptr);
      s.Area = fmt::format("M{:.1f},{:.1f} L{} L{:.1f},{:.1f} Z", firstX, base, path, xOf(*newest), base);
    }
    v.Series.push_back(std::move(s));
  }
  for (int k = 0; k <= 4; ++k) {
    const double val = top * k * 0.25;
    v.YTicks.push_back({FormatTick(val, unit), yOf(val)});
  }
  const bool longSpan = N > 1 && times.back() - times.front() > std::chrono::hours(48);
  // At 120 points the step is 24, giving labels at 0, 24, 48, 72 and 96; with five to nine points
  // each one is labelled.
  const size_t step = N > 4 ? N / 5 : 1;
  for (size_t i = 0; i < N; i += step) {
    v.XTicks.push_back({tmText(localTm(times[i]), longSpan ? "%m/%d" : "%H:%M"), xOf(i)});
  }
  for (auto m : marks) {
    m.Y = yOf(ParseMarkValue(m.Label));
    v.Marks.push_back(std::move(m));
  }
  nlohmann::json hover;
  hover["names"] = nlohmann::json::array();
  for (const auto& l : lines) hover["names"].push_back(l.Name);
  hover["unit"] = std::string(unit);
  hover["points"] = nlohmann::json::array();
  for (size_t i = 0; i < N; ++i) {
    nlohmann::json p;
    p["x"] = xOf(i);
    p["t"] = tmText(localTm(times[i]), "%m/%d %H:%M");
    p["v"] = nlohmann::json::array();
    for (const auto& vals : values) {
      if (i < vals.size() && vals[i]) {
        p["v"].push_back(*vals[i]);
      } else {
        // null holds the place of a gap, so position k in "v" still belongs to name k.
        p["v"].push_back(nullptr);
      }
    }
    hover["points"].push_back(std::move(p));
  }
  // With the replace handler, invalid UTF-8 in a name or unit becomes a replacement character
  // instead of making dump throw.
  v.Hover = hover.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return v;
}

std::string SparkPoints(std::span<const int64_t> values) {
  if (values.empty()) return "";
  double maximum = 1;
  for (int64_t x : values) maximum = std::max(maximum, static_cast<double>(x));
  const double step = values.size() == 1 ? 0 : 96.0 / static_cast<double>(values.size() - 1);
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:.1f},{:.1f}", 2 + step * static_cast<double>(i), 24 - static_cast<double>(values[i]) / maximum * 22);
  }
  return out;
}

std::string LocalFromUTC(std::string_view text) {
  if (text.empty()) return "";
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime also accepts shorter fields such as a one-digit month, so the length check keeps only
  // the full 19-character form; other text comes back unchanged.
  if (!end || *end != '\0' || s.size() != 19) return s;
  const std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  return tmText(local, "%Y-%m-%d %H:%M:%S");
}

PageData ChartData(const ChartView& c, std::string_view id, std::string_view title, std::string_view lang) {
  PageData d;
  d.Set("ID", std::string(id)).Set("Title", std::string(title));
  d.Flag("Empty", c.Empty);
  const std::string note = c.Note.empty() ? std::string() : i18n::T(lang, c.Note);
  d.Set("EmptyText", note.empty() ? i18n::T(lang, "此區間沒有可繪製的資料。")
                                  : i18n::Tf(lang, "此區間沒有可繪製的資料（%s）。", note));
  d.Set("Note", note);
  d.Set("ViewBox", fmt::format("0 0 {} {}", c.W, c.H));
  d.Set("W", std::to_string(c.W)).Set("H", std::to_string(c.H));
  d.Set("GridX1", std::to_string(c.PadL)).Set("GridX2", std::to_string(c.W - c.PadR));
  d.Set("AxisX", std::to_string(c.PadL - 6)).Set("MarkX", std::to_string(c.W - c.PadR));
  d.Set("XTickY", std::to_string(c.H - 8));
  d.Set("CursorY1", std::to_string(c.PadT)).Set("CursorY2", std::to_string(c.H - c.PadB));
  d.Set("Hover", c.Hover);
  auto num = [](double x) { return fmt::format("{:.1f}", x); };
  for (const auto& s : c.Series) {
    PageData row;
    row.Set("Name", i18n::T(lang, s.Name)).Set("Color", s.Color).Set("Last", s.Last).Flag("Off", !s.Present);
    row.Set("Area", s.Area);
    auto& segs = row.lists["Segments"];
    std::string_view pts = s.Points;
    while (!pts.empty()) {
      size_t cut = pts.find("  ");
      PageData seg;
      // On the last segment cut is npos, and substr then takes the rest.
      seg.Set("Points", std::string(pts.substr(0, cut)));
      segs.push_back(std::move(seg));
      if (cut == std::string_view::npos) break;
      pts.remove_prefix(cut + 2);
    }
    d.lists["Series"].push_back(std::move(row));
  }
  for (const auto& t : c.YTicks) {
    PageData row;
    row.Set("Label", t.Label).Set("Pos", num(t.Pos)).Set("LabelY", num(t.Pos + 4));
    d.lists["YTicks"].push_back(std::move(row));
  }
  for (const auto& t : c.XTicks) {
    PageData row;
    row.Set("Label", t.Label).Set("Pos", num(t.Pos));
    d.lists["XTicks"].push_back(std::move(row));
  }
  for (const auto& m : c.Marks) {
    PageData row;
    row.Set("Label", i18n::T(lang, "門檻") + " " + m.Label).Set("Y", num(m.Y)).Set("LabelY", num(m.Y - 4)).Set("Color", m.Color);
    d.lists["Marks"].push_back(std::move(row));
  }
  return d;
}

}  // namespace qv::webui
