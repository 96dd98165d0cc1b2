// Map clustering: turns per-location attack counts into the attack map's
// points, country points and country ranking; names countries for display
// and reads the operator's home position.
//
// Pure functions over two fixed tables (country centres and country names),
// built once and only read afterwards; safe from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::geomap {

// Attacks at one location.
struct Count {
  std::string Code;  // country code as stored (any case, may carry blanks)
  std::string City;  // may be empty
  double Lat = 0;    // Lat and Lon both 0: no position
  double Lon = 0;
  int Total = 0;    // addresses counted here
  int Blocked = 0;  // of those, currently blocked
};

// One map marker.
struct Point {
  std::string Code;  // upper case
  std::string Name;  // CountryName(Code)
  std::string City;  // empty at a country centre
  double Lat = 0;
  double Lon = 0;
  int Total = 0;
  int Blocked = 0;
};

struct CountryStat {
  std::string Code;
  int Total = 0;
  int Blocked = 0;
};

struct Map {
  std::vector<Point> Points;          // by Total descending
  std::vector<Point> CountryPoints;   // one per located country, by Total descending
  std::vector<CountryStat> Top;       // by Total descending, then code; at most `top`
  bool Any = false;                   // at least one country seen
};

// Clusters counts: same country and position merge, position-less counts go
// to their country's centre. top (not negative) caps the country ranking.
Map Build(const std::vector<Count>& counts, int top);

// Display name of a country code: the Traditional Chinese name (a catalog
// key) for the codes the name table holds, else the trimmed upper-case code.
std::string CountryName(std::string_view code);

// The approximate centre of a country by upper-case code.
struct LatLon {
  double Lat;
  double Lon;
};
std::optional<LatLon> CountryCentre(std::string_view code);

// "lat,lon" with optional blanks around each number; latitude -90..90,
// longitude -180..180. Anything else gives nullopt.
std::optional<LatLon> ParseHomeLatLon(std::string_view text);

// JSON object with the keys code, name, city, lat, lon, total, blocked in that order.
void to_json(nlohmann::ordered_json& j, const Point& p);

// The fixed tables, for tests and the console's flag list.
const std::vector<std::pair<std::string_view, LatLon>>& centreTable();
const std::vector<std::pair<std::string_view, std::string_view>>& nameTable();

}  // namespace qv::geomap
