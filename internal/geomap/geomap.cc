/*
 * Clusters in one pass over the counts, collecting countries and points in vectors in first-seen
 * order while maps hold their indices. A second pass derives one point per country, and only then
 * are the lists sorted, because sorting invalidates the indices. Codes are normalised before any
 * lookup, as the centre index matches upper case only. Parsing the home position and writing a
 * point as JSON stand apart from this path.
 */
#include "internal/geomap/geomap.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>

#include "internal/base/strings.h"

namespace qv::geomap {

namespace {

// The code less surrounding blanks, in upper case.
std::string normCode(std::string_view code) {
  std::string s(TrimSpace(code));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A decimal number with an optional sign; the whole text must be used.
std::optional<double> parseNumber(std::string_view s) {
  s = TrimSpace(s);
  // from_chars accepts a minus but no plus, so the plus is removed here. A second sign is refused,
  // or "+-2" would read as -2.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <typename T>
void sortByTotal(std::vector<T>& v) {
  // Stable, so equal totals keep their first-seen order.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.Total > b.Total; });
}

}  // namespace

std::optional<LatLon> CountryCentre(std::string_view code) {
  // Built on the first call, and later calls only read it. The keys are views into the table's
  // text, not copies.
  static const std::unordered_map<std::string_view, LatLon> index = [] {
    std::unordered_map<std::string_view, LatLon> m;
    for (const auto& [c, ll] : centreTable()) m.emplace(c, ll);
    return m;
  }();
  auto it = index.find(code);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::string CountryName(std::string_view code) {
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& [c, name] : nameTable()) m.emplace(c, name);
    return m;
  }();
  std::string up = normCode(code);
  auto it = index.find(up);
  return it == index.end() ? up : std::string(it->second);
}

Map Build(const std::vector<Count>& counts, int top) {
  Map out;
  std::vector<CountryStat> countries;
  std::unordered_map<std::string, size_t> countryIdx;
  std::map<std::tuple<std::string, double, double>, size_t> pointIdx;
  std::vector<Point> points;
  // For countries without a centre: the points of each, in creation order.
  std::unordered_map<std::string, std::vector<size_t>> pointsOf;

  for (const Count& c : counts) {
    std::string code = normCode(c.Code);
    if (code.empty()) continue;
    // The index stored for a new country is the vector's size before the push, so the map and the
    // vector must grow together.
    auto [cit, fresh] = countryIdx.try_emplace(code, countries.size());
    if (fresh) countries.push_back(CountryStat{code, 0, 0});
    countries[cit->second].Total += c.Total;
    countries[cit->second].Blocked += c.Blocked;

    double lat = c.Lat, lon = c.Lon;
    std::string city = c.City;
    // Only both coordinates at zero mean no position; a place on the equator with a nonzero
    // longitude keeps its own. Without a centre the count is left off the map, but it is already
    // in the country's totals.
    if (lat == 0 && lon == 0) {
      auto centre = CountryCentre(code);
      if (!centre) continue;
      lat = centre->Lat;
      lon = centre->Lon;
      city.clear();
    }
    // The city is not in the key: counts of one country at equal coordinates merge, and the first
    // one's city labels the point.
    auto key = std::make_tuple(code, c.Lat, c.Lon);
    auto [pit, created] = pointIdx.try_emplace(key, points.size());
    if (created) {
      points.push_back(Point{code, CountryName(code), city, lat, lon, 0, 0});
      pointsOf[code].push_back(pit->second);
    }
    points[pit->second].Total += c.Total;
    points[pit->second].Blocked += c.Blocked;
  }

  for (const CountryStat& cs : countries) {
    // Carries the whole country's totals, including counts that got no point of their own.
    Point p{cs.Code, CountryName(cs.Code), "", 0, 0, cs.Total, cs.Blocked};
    if (auto centre = CountryCentre(cs.Code)) {
      p.Lat = centre->Lat;
      p.Lon = centre->Lon;
    } else {
      auto it = pointsOf.find(cs.Code);
      if (it == pointsOf.end() || it->second.empty()) continue;
      // Unweighted mean of the country's points: latitudes 10 and 20 give 15 whatever their
      // totals. It must run before the points are sorted, since pointsOf holds creation-order
      // indices.
      double sumLat = 0, sumLon = 0;
      for (size_t i : it->second) {
        sumLat += points[i].Lat;
        sumLon += points[i].Lon;
      }
      p.Lat = sumLat / static_cast<double>(it->second.size());
      p.Lon = sumLon / static_cast<double>(it->second.size());
    }
    out.CountryPoints.push_back(std::move(p));
  }

  // Taken before the ranking is cut, so it stays true even when top is 0.
  out.Any = !countries.empty();
  sortByTotal(points);
  sortByTotal(out.CountryPoints);
  out.Points = std::move(points);
  // Codes are unique here, so breaking ties by code gives one fixed order.
  std::sort(countries.begin(), countries.end(), [](const CountryStat& a, const CountryStat& b) {
    if (a.Total != b.Total) return a.Total > b.Total;
    return a.Code < b.Code;
  });
  // A negative top cast to size_t would be huge and would cut nothing.
  if (top < 0) top = 0;
  if (countries.size() > static_cast<size_t>(top)) countries.resize(static_cast<size_t>(top));
  out.Top = std::move(countries);
  return out;
}

std::optional<LatLon> ParseHomeLatLon(std::string_view text) {
  auto parts = Split(text, ",");
  if (parts.size() != 2) return std::nullopt;
  auto lat = parseNumber(parts[0]);
  auto lon = parseNumber(parts[1]);
  if (!lat || !lon) return std::nullopt;
  // Written as negated in-range tests so that NaN, which from_chars can return and which fails
  // every comparison, is refused too.
  if (!(*lat >= -90 && *lat <= 90) || !(*lon >= -180 && *lon <= 180)) return std::nullopt;
  return LatLon{*lat, *lon};
}

void to_json(nlohmann::ordered_json& j, const Point& p) {
  j = nlohmann::ordered_json{{"code", p.Code}, {"name", p.Name},   {"city", p.City},      {"lat", p.Lat},
                             {"lon", p.Lon},   {"total", p.Total}, {"blocked", p.Blocked}};
}

}  // namespace qv::geomap
