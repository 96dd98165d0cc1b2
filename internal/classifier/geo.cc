// Location lookups in an operator-supplied MaxMind DB file.
#include <maxminddb.h>

#include <cerrno>
#include <cstring>

#include "internal/classifier/classifier.h"
#include "internal/classifier/text.h"

namespace qv::classifier {

GeoReader::GeoReader() : db_(std::make_unique<MMDB_s>()) {}

// db_ is null after a failed Open, which keeps MMDB_close away from a handle that was never
// opened.
GeoReader::~GeoReader() {
  if (db_) MMDB_close(db_.get());
}

Result<std::unique_ptr<GeoReader>> GeoReader::Open(const std::string& path) {
  std::unique_ptr<GeoReader> r(new GeoReader());
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, r->db_.get());
  if (rc != MMDB_SUCCESS) {
    std::string why = MMDB_strerror(rc);
    // errno explains the failure only for I/O errors; for other codes it could be left over from
    // an unrelated call.
    if (rc == MMDB_IO_ERROR && errno != 0) why += std::string(": ") + std::strerror(errno);
    // MMDB_open leaves nothing to close on failure.
    r->db_.reset();
    return Fail(why);
  }
  return r;
}

namespace {

// The library's string points into the database and has no terminating zero, so the length must
// come from data_size.
std::string utf8(const MMDB_entry_data_s& d) {
  if (!d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) return "";
  return std::string(d.utf8_string, d.data_size);
}

// Integer types are not converted: anything but a double or float gives 0.
double number(const MMDB_entry_data_s& d) {
  if (!d.has_data) return 0;
  if (d.type == MMDB_DATA_TYPE_DOUBLE) return d.double_value;
  if (d.type == MMDB_DATA_TYPE_FLOAT) return static_cast<double>(d.float_value);
  return 0;
}

// The English city name, else the first name the record holds.
std::string cityName(MMDB_entry_s* entry) {
  MMDB_entry_data_s d{};
  if (MMDB_get_value(entry, &d, "city", "names", "en", nullptr) == MMDB_SUCCESS) {
    std::string en = utf8(d);
    if (!en.empty()) return en;
  }
  if (MMDB_get_value(entry, &d, "city", "names", nullptr) != MMDB_SUCCESS || !d.has_data ||
      d.type != MMDB_DATA_TYPE_MAP) {
    return "";
  }
  // Starting a new entry at the map's offset limits the list to the names alone.
  MMDB_entry_s names{entry->mmdb, d.offset};
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&names, &list) != MMDB_SUCCESS) return "";
  std::string out;
  // The list holds the map, then key and value for each pair; names are plain strings.
  for (MMDB_entry_data_list_s* p = list ? list->next : nullptr; p && p->next; p = p->next->next) {
    // p is the key (the language) and p->next its value, hence the double step in the loop.
    out = utf8(p->next->entry_data);
    if (!out.empty()) break;
  }
  MMDB_free_entry_data_list(list);
  return out;
}

}  // namespace

// Each field is read independently, so one the record lacks keeps its default while the others are
// filled. Found is left to LocateIP.
Location geoLookup(const GeoReader* r, const std::string& ip) {
  if (!r) return {};
  int gaiErr = 0, mmdbErr = 0;
  // gaiErr reports text that does not parse as an address, mmdbErr trouble in the database; an
  // address no network covers sets neither, only found_entry.
  MMDB_lookup_result_s res = MMDB_lookup_string(r->raw(), ip.c_str(), &gaiErr, &mmdbErr);
  if (gaiErr != 0 || mmdbErr != MMDB_SUCCESS || !res.found_entry) return {};
  Location loc;
  MMDB_entry_data_s d{};
  if (MMDB_get_value(&res.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS) loc.Country = utf8(d);
  loc.City = cutBytes(cityName(&res.entry), 100);
  if (MMDB_get_value(&res.entry, &d, "location", "latitude", nullptr) == MMDB_SUCCESS) loc.Lat = number(d);
  if (MMDB_get_value(&res.entry, &d, "location", "longitude", nullptr) == MMDB_SUCCESS) loc.Lon = number(d);
  return loc;
}

// Opens the database for each call and closes it on return; the Location owns its strings, so it
// outlives the mapping. An unset path or a file that does not open gives an empty Location.
Location LocateIP(const config::Config& cfg, const std::string& ip) {
  std::string path = cfg.Get("geoip", "db_path", "");
  if (path.empty()) return {};
  auto r = GeoReader::Open(path);
  if (!r) return {};
  Location loc = geoLookup(r->get(), ip);
  // Found speaks for the coordinates only: a record with just a country returns Country filled and
  // Found false.
  loc.Found = loc.Lat != 0 || loc.Lon != 0;
  return loc;
}

}  // namespace qv::classifier
