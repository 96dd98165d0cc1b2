// The Apache and nginx access parsers, the W3C parser (the first input line
// is its "#Fields:" directive), NormalizePath and the file-name rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"

using namespace qv::collector;
using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // One record serves every parser below, so the checks for an empty record also show that a
  // rejected line clears what an earlier accepted line left.
  Record r;
  for (bool nginx : {false, true}) {
    bool ok = nginx ? ParseNginxLine(in, "fallback", r) : ParseLine(in, "fallback", r);
    if (ok) {
      qv::fuzz::checkRecord(r);
      check(r.Status >= 0 && r.Status <= 999, "three-digit status");
    } else {
      check(r == Record{}, "a rejected line leaves the empty record");
    }
  }

  size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    // The directive is passed without its newline; input with no newline at all skips the W3C
    // parser.
    W3CLogParser w3c(in.substr(0, nl));
    std::string_view rest = in.substr(nl + 1);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      // On the last line end is npos and substr takes all that remains. After the directive,
      // "b\nc\n" gives the lines "b" and "c", with no empty line for the final newline.
      std::string_view line = rest.substr(0, end);
      if (w3c.Parse(line, "fallback", r)) {
        qv::fuzz::checkRecord(r);
      } else {
        check(r == Record{}, "a rejected W3C line leaves the empty record");
      }
      // Must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and
      // repeat the last line forever.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  std::string norm = NormalizePath(in);
  check(qv::RuneCount(norm) <= 500 && qv::fuzz::validUTF8(norm), "NormalizePath result", norm);
  // The limits count runes, not bytes, and 0 must give an empty text.
  for (size_t n : {size_t{0}, size_t{3}, size_t{45}}) {
    std::string cut = truncate(in, n);
    check(qv::RuneCount(cut) <= n, "truncate length");
    if (qv::RuneCount(in) <= n) check(cut == in, "truncate keeps a short text");
  }
  check(qv::RuneCount(VhostFromFilename(in, "d")) <= 100, "VhostFromFilename length");
  (void)ParseApacheTime(in);
  return 0;
}
