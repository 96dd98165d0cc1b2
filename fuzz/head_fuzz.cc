// The console's request head as its listener reads it, byte by byte: where it
// ends, where it crosses a bound, and the Content-Length it frames, against a
// model that reads the whole text at once.
//
// Input: two bytes of a pad length (little-endian), two of where the pad goes
// into the rest, one of the pad's byte, then the rest; the pad lets short
// inputs reach the 8 and 16 KiB bounds.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/daemon/head.h"

using qv::daemon::RequestHead;
using qv::fuzz::check;

namespace {

struct Seen {
  RequestHead::Progress progress = RequestHead::kReading;
  size_t taken = 0;  // bytes taken when the head stopped reading (all when it did not)
  bool invalid = false;
  std::optional<uint64_t> length;
};

Seen stopped(RequestHead::Progress p, size_t taken) {
  Seen s;
  s.progress = p;
  s.taken = taken;
  return s;
}

bool lengthName(std::string_view name) {
  static constexpr std::string_view want = "content-length";
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != want[i]) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The Content-Length of whole header lines (each with its "\n").
void lengthOf(std::string_view fields, Seen& out) {
  for (size_t pos = 0; pos < fields.size();) {
    const size_t nl = fields.find('\n', pos);
    const std::string_view line = fields.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !lengthName(line.substr(0, colon))) continue;
    if (!line.ends_with("\r\n")) {
      out.invalid = true;
      continue;
    }
    const std::string_view value = trimBlanks(line.substr(colon + 1, line.size() - colon - 3));
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      out.invalid = true;
      continue;
    }
    if (out.length && *out.length != v) out.invalid = true;
    out.length = v;
  }
}

Seen model(std::string_view s) {
  using namespace qv::daemon;
  const size_t nl = s.find('\n');
  const size_t lineEnd = nl == std::string_view::npos ? s.size() : nl + 1;
  if (lineEnd > kRequestLineLimit) return stopped(RequestHead::kLineTooLong, kRequestLineLimit + 1);
  if (nl == std::string_view::npos) return stopped(RequestHead::kReading, s.size());
  const size_t fieldsAt = lineEnd;
  size_t block = 0;
  for (size_t pos = lineEnd;;) {
    const size_t e = s.find('\n', pos);
    const size_t len = (e == std::string_view::npos ? s.size() : e + 1) - pos;
    size_t over = std::string_view::npos;
    if (len > kHeaderLineLimit) over = pos + kHeaderLineLimit + 1;
    if (block + len > kHeaderBlockLimit) over = std::min(over, pos + (kHeaderBlockLimit - block) + 1);
    if (over != std::string_view::npos) return stopped(RequestHead::kHeadersTooLarge, over);
    if (e == std::string_view::npos) return stopped(RequestHead::kReading, s.size());
    block += len;
    if (s.substr(pos, len) == "\r\n") {
      Seen out = stopped(RequestHead::kComplete, e + 1);
      lengthOf(s.substr(fieldsAt, pos - fieldsAt), out);
      return out;
    }
    pos = e + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t padLen = data[0] | data[1] << 8;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  const size_t padAt = (data[2] | data[3] << 8) % (rest.size() + 1);
  std::string head(rest.substr(0, padAt));
  head.append(padLen, static_cast<char>(data[4]));
  head.append(rest.substr(padAt));

  RequestHead h;
  size_t taken = 0;
  for (char c : head) {
    if (h.Where() != RequestHead::kReading) break;
    h.Take(c);
    ++taken;
  }
  const Seen want = model(head);
  const std::string_view shown = std::string_view(head).substr(0, 300);
  check(h.Where() == want.progress, "where the head stands", shown);
  check(taken == want.taken, "the byte the head stops at", shown);
  if (h.Where() != RequestHead::kReading) {
    check(h.Take('\n') == want.progress && h.Take('x') == want.progress, "a finished head takes no more", shown);
  }
  if (want.progress == RequestHead::kComplete) {
    check(h.LengthInvalid() == want.invalid, "a Content-Length refused as the model does", shown);
    if (!want.invalid) check(h.Length() == want.length, "the Content-Length read", shown);
  }
  return 0;
}
