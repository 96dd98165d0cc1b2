/*
 * Encodes networks and their location fields as the bytes of a MaxMind DB. BuildMMDB appends each
 * entry's record to the data section, then walks the network's prefix bits through an array of
 * nodes and stores the record's offset at the last bit. Tree values depend on the final node
 * count, so the tree is serialized only after all entries are in. The output is the tree, a
 * 16-byte separator, the data and the metadata, in that order.
 */
#include "internal/classifier/testdata/mmdbgen.h"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qv::classifier::testing {

namespace {

enum Type : int { kString = 2, kDouble = 3, kUint16 = 5, kUint32 = 6, kMap = 7, kUint64 = 9, kArray = 11 };

// Writes the header of a value: type in the top three bits, size in the low five. A type above 7
// leaves the top bits zero and follows as its own byte, less 7, so an array of one element is 01
// 04. For maps size counts pairs, for arrays elements, otherwise bytes.
void control(std::string& out, int type, size_t size) {
  uint8_t first = type <= 7 ? static_cast<uint8_t>(type << 5) : 0;
  std::string sizeBytes;
  // Sizes from 29 up move into extra bytes, less the smallest size of their class: 300 is stored
  // as marker 30 and then 300 - 285 = 15 in two bytes, 00 0F.
  if (size < 29) {
    first |= static_cast<uint8_t>(size);
  } else if (size < 29 + 256) {
    first |= 29;
    sizeBytes.push_back(static_cast<char>(size - 29));
  } else if (size < 285 + 65536) {
    first |= 30;
    size_t v = size - 285;
    sizeBytes.push_back(static_cast<char>(v >> 8));
    sizeBytes.push_back(static_cast<char>(v & 0xff));
  } else {
    first |= 31;
    size_t v = size - 65821;
    sizeBytes.push_back(static_cast<char>(v >> 16));
    sizeBytes.push_back(static_cast<char>((v >> 8) & 0xff));
    sizeBytes.push_back(static_cast<char>(v & 0xff));
  }
  out.push_back(static_cast<char>(first));
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  out += sizeBytes;
}

void str(std::string& out, const std::string& s) {
  control(out, kString, s.size());
  out += s;
}

// Big-endian without leading zero bytes: 24 takes one byte, and 0 takes none, just a header of
// size 0.
void uint(std::string& out, int type, uint64_t v) {
  std::string bytes;
  while (v > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  control(out, type, bytes.size());
  out += bytes;
}

void dbl(std::string& out, double d) {
  control(out, kDouble, 8);
  uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

std::string record(const GeoEntry& e) {
  std::string out;
  // Must equal the number of pairs written below, because a reader takes the map's length from
  // this count alone.
  size_t pairs = (e.Country.empty() ? 0 : 1) + (e.CityNames.empty() ? 0 : 1) + (e.Location ? 1 : 0);
  control(out, kMap, pairs);
  if (!e.CityNames.empty()) {
    str(out, "city");
    control(out, kMap, 1);
    str(out, "names");
    control(out, kMap, e.CityNames.size());
    for (const auto& [lang, name] : e.CityNames) {
      str(out, lang);
      str(out, name);
    }
  }
  if (!e.Country.empty()) {
    str(out, "country");
    control(out, kMap, 1);
    str(out, "iso_code");
    str(out, e.Country);
  }
  if (e.Location) {
    str(out, "location");
    control(out, kMap, 2);
    str(out, "latitude");
    dbl(out, e.Location->first);
    str(out, "longitude");
    dbl(out, e.Location->second);
  }
  return out;
}

// The 128 bits of a network and its prefix length in the IPv6 tree.
std::pair<std::array<uint8_t, 16>, int> parseNetwork(const std::string& net) {
  auto slash = net.find('/');
  std::string addr = net.substr(0, slash);
  std::array<uint8_t, 16> bits{};
  int len = 0;
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    std::memcpy(bits.data() + 12, &v4, 4);
    len = 96 + (slash == std::string::npos ? 32 : std::stoi(net.substr(slash + 1)));
  } else if (inet_pton(AF_INET6, addr.c_str(), bits.data()) == 1) {
    len = slash == std::string::npos ? 128 : std::stoi(net.substr(slash + 1));
  } else {
    throw std::invalid_argument("bad network " + net);
  }
  return {bits, len};
}

// One branch of a tree node. value is a node index for kNode and an offset into the data section
// for kData.
struct Rec {
  enum Kind { kEmpty, kNode, kData } kind = kEmpty;
  uint32_t value = 0;
};

}  // namespace

std::string BuildMMDB(const std::vector<GeoEntry>& entries) {
  std::string data;
  // Node 0 is the root and exists even without entries.
  std::vector<std::array<Rec, 2>> nodes(1);
  for (const GeoEntry& e : entries) {
    uint32_t offset = static_cast<uint32_t>(data.size());
    data += record(e);
    auto [bits, len] = parseNetwork(e.Network);
    size_t cur = 0;
    for (int i = 0; i < len; ++i) {
      // Bits are taken from the most significant down: i = 9 reads byte 1 shifted right by 6.
      int bit = (bits[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
      if (i == len - 1) {
        nodes[cur][static_cast<size_t>(bit)] = Rec{Rec::kData, offset};
        break;
      }
      Rec r = nodes[cur][static_cast<size_t>(bit)];
      if (r.kind == Rec::kNode) {
        cur = r.value;
        continue;
      }
      // Meeting data before the last bit means an earlier, wider network already covers this one.
      if (r.kind == Rec::kData) throw std::invalid_argument("overlapping network " + e.Network);
      // push_back may move the array, so the parent is reached again through its index afterwards,
      // not through a held reference.
      nodes.push_back({});
      uint32_t idx = static_cast<uint32_t>(nodes.size() - 1);
      nodes[cur][static_cast<size_t>(bit)] = Rec{Rec::kNode, idx};
      cur = idx;
    }
  }

  uint32_t n = static_cast<uint32_t>(nodes.size());
  std::string out;
  auto put24 = [&](uint32_t v) {
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  };
  for (const auto& node : nodes) {
    for (const Rec& r : node) {
      switch (r.kind) {
        // A value equal to the node count tells readers that the address has no record.
        case Rec::kEmpty: put24(n); break;
        case Rec::kNode: put24(r.value); break;
        // Readers subtract the node count to get a position after the tree, where the separator
        // takes the first 16 bytes. A single /24 IPv4 network makes 120 nodes, so its record at
        // offset 0 is written as 136.
        case Rec::kData: put24(n + 16 + r.value); break;
      }
    }
  }
  out.append(16, '\0');
  out += data;

  out += std::string("\xAB\xCD\xEF", 3) + "MaxMind.com";
  // The nine pairs below have to match this count.
  control(out, kMap, 9);
  str(out, "binary_format_major_version");
  uint(out, kUint16, 2);
  str(out, "binary_format_minor_version");
  uint(out, kUint16, 0);
  str(out, "build_epoch");
  uint(out, kUint64, 1767225600);
  str(out, "database_type");
  str(out, "Quorvane-Test-City");
  str(out, "description");
  control(out, kMap, 1);
  str(out, "en");
  str(out, "test database");
  str(out, "ip_version");
  uint(out, kUint16, 6);
  str(out, "languages");
  control(out, kArray, 1);
  str(out, "en");
  str(out, "node_count");
  // Readers derive the tree's size from node_count and record_size: two 24-bit records make 6
  // bytes per node, so 120 nodes take 720 bytes. record_size must therefore agree with put24.
  uint(out, kUint32, n);
  str(out, "record_size");
  uint(out, kUint16, 24);
  return out;
}

bool WriteMMDB(const std::string& path, const std::vector<GeoEntry>& entries) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string bytes = BuildMMDB(entries);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is reported here too, since writing to a failed stream leaves it failed.
  return static_cast<bool>(f);
}

}  // namespace qv::classifier::testing
