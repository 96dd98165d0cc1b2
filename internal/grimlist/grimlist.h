// The threat-address feed's records: the manifest the hub publishes beside
// the data, one record per data line, and the reader of the data file
// (gzip-compressed text, one JSON object per line).
//
// Everything here is pure: no database, no network, no process state. The
// reader works on bytes already proved by their digest and signature; it is
// still outside input, so every field is checked before anything keeps it.
// Errors come back as text so the fuzz build (which lacks std::expected)
// can compile this package as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::grimlist {

// "grimlist.json". Keys not listed are ignored; a JSON null leaves the default.
struct Manifest {
  std::string Version{};      // "version": either published-version form
  std::string File{};         // "file": the data file's name
  std::string SigFile{};      // "sig_file": the signature file's name
  std::string SHA256{};       // "sha256": lower-case hex digest of the data file
  int64_t Count = 0;          // "count": informational, never checked
  std::string GeneratedAt{};  // "generated_at": RFC 3339

  bool operator==(const Manifest&) const = default;
};

// One line of the data file.
struct Record {
  std::string IP{};  // canonical address text (see CanonicalAddress)
  std::string FirstSeen{}, LastSeen{};
  std::optional<int32_t> HitCount{};    // absent: not measured (not 0)
  std::optional<int32_t> AgentCount{};  // absent: not measured
  std::string Category{};
  std::string Confidence{};  // "high", "medium" or "low"; the database checks it
  std::string Severity{};    // any word; empty means "medium" for the block
  std::string ExpiresAt{};   // RFC 3339; the entry's hard end
  bool Readmitted = false;   // read, not used

  bool operator==(const Record&) const = default;
};

// Decodes the manifest; false with the decoder's message in err.
bool DecodeManifest(std::string_view text, Manifest& out, std::string& err);

// Decodes one data line: exactly one JSON object whose known keys have their
// types (texts, 32-bit integers, a flag). The address is taken as written.
bool DecodeRecord(std::string_view line, Record& out, std::string& err);
// DecodeRecord without its quick path for plain lines (printable ASCII, no
// escapes, no nesting, integers only): the same result for every line, an
// order of magnitude slower on the plain ones.
bool DecodeRecordFully(std::string_view line, Record& out, std::string& err);

// The canonical text of one IPv4 or IPv6 address (inet_ntop's form: lower
// case, the longest zero run shortened; an IPv4-mapped address as plain
// IPv4), or none for anything else: a prefix, a zone, a port, blanks, a host
// name, the empty text.
std::optional<std::string> CanonicalAddress(std::string_view text);

// Longest line the reader takes (line end not counted).
inline constexpr size_t kMaxLine = size_t{1} << 20;

// Reads the compressed data file. Lines are numbered from 1, blank ones
// included; each is trimmed and an empty one is skipped. Errors (false, with
// err set; out then holds the records read before the failing line):
//   "feed is not valid gzip: <cause>"            the first gzip header is bad
//   "reading feed: <cause>"                      damaged or cut stream, a line
//                                                over kMaxLine
//   "feed line %d is not valid JSON: <cause>"
//   "feed line %d has no ip"
//   "feed line %d has an invalid ip %q"          not one plain address
// Concatenated gzip members are read as one stream.
bool ParseFeed(std::string_view gz, std::vector<Record>& out, std::string& err);

}  // namespace qv::grimlist
