// Writes small MaxMind DB files for tests: an IPv6 search tree with 24-bit
// records (IPv4 networks live under ::/96, where readers look them up), a
// data section of City-style records and the metadata block.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::classifier::testing {

struct GeoEntry {
  std::string Network;  // "203.0.113.0/24" or "2001:db8::/32"
  std::string Country;  // country.iso_code; omitted when empty
  std::vector<std::pair<std::string, std::string>> CityNames;  // city.names, in this order
  std::optional<std::pair<double, double>> Location;           // location.latitude/longitude
};

// The file's bytes. Networks must not overlap.
std::string BuildMMDB(const std::vector<GeoEntry>& entries);

// BuildMMDB written to path; false on a write error.
bool WriteMMDB(const std::string& path, const std::vector<GeoEntry>& entries);

}  // namespace qv::classifier::testing
