// Helpers shared by the console's list pages (package internal).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"
#include "internal/web/sources.h"

namespace qv::web {

// The source filter choices of the blocked rows; empty when the read fails.
std::vector<SourceOption> BlockSourceOptions(store::DB* rdb);

// The largest page number a request may ask for: times any page size it
// stays far inside 64 bits.
inline constexpr int64_t kMaxPageArg = 1'000'000'000;

// The page a "p" value asks for: its integer, 1 when it does not parse or is
// 1 or less, kMaxPageArg when it is more.
int64_t PageArg(std::string_view text);

// The shortest prefixes a whitelist range may have: one entry must not
// switch protection off for a whole address family.
inline constexpr int64_t kMinPrefixV4 = 8;
inline constexpr int64_t kMinPrefixV6 = 16;

// Whether a valid CIDR range (ValidCIDR) is wider than those; an address
// without a prefix never is. An IPv6 range that carries IPv4 addresses in a
// well-known form (IPv4-mapped, IPv4-compatible, NAT64, 6to4) counts by the
// IPv4 range it holds, so all of IPv4 cannot come in through it.
bool TooWideCIDR(std::string_view text);

// A valid entry (ValidCIDR) in one spelling: the address as inet_ntop writes
// it, then "/" and the prefix length in plain decimal when one was given.
// Host bits stay as typed. Other text comes back unchanged.
std::string CanonicalCIDR(std::string_view text);

// Whether text is a literal IPv4 or IPv6 address, or one followed by "/" and
// a prefix length (host bits may be set).
bool ValidCIDR(std::string_view text);

// s cut to at most max bytes at a UTF-8 character boundary.
std::string CutUTF8(std::string_view s, size_t max);

// One CSV record of fields, ending in a line feed: a field is quoted when it
// holds a comma, a double quote, a carriage return or a line feed, or begins
// with white space; quotes inside are doubled. A field that begins with
// "=", "+", "-", "@", a tab or a carriage return gets a single quote in front
// (inside the quotes), so a spreadsheet takes it as text, not a formula.
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields);

// A CSV download's rows: the producer hands each record to emit and returns
// the first error (emit's own included).
using CSVEmit = std::function<Status(const std::vector<std::string>& fields)>;
using CSVRows = std::function<Status(const CSVEmit& emit)>;

// Writes a CSV download into the server's sink as the rows come: the UTF-8
// byte-order mark, the header, then every record, in chunks of about 64 KiB,
// so memory does not grow with the rows. A failure of rows goes to failed and
// ends the download without its last chunk (the browser then reports a failed
// download); a client that went away stops it. The provider's result.
bool StreamCSV(httplib::DataSink& sink, const std::vector<std::string>& header, const CSVRows& rows,
               const std::function<void(const Error&)>& failed);

}  // namespace qv::web
