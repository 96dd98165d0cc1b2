// Address ranges of the firewall targets: the first input line is a blocked
// entry, the others whitelist entries (both come from the database, written by
// detection, the hub, the feed and the operator).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/blocker/ranges.h"

using namespace qv::blocker;
using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  // The <= gives one line even for empty input, so lines[0] below exists; "a\n" gives "a" and an
  // empty second line.
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    lines.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }

  std::vector<ipRange> whitelist;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Whitelist lines that do not parse are dropped, so the checks below hold against the parsed
    // ones only.
    if (auto w = parseTarget(lines[i])) whitelist.push_back(*w);
  }
  if (auto t = parseTarget(lines[0])) {
    check(t->start <= t->end && t->end <= familyMax(t->family), "a parsed range is ordered", lines[0]);
    // The label may be written differently from the input line, but it must stand for the same
    // first and last address.
    auto back = parseTarget(t->Label());
    check(back && back->start == t->start && back->end == t->end, "the label parses to the same range", lines[0]);

    const auto pieces = subtractRanges(*t, whitelist);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const ipRange& p = pieces[i];
      check(p.family == t->family && t->start <= p.start && p.start <= p.end && p.end <= t->end,
            "a piece lies in the target", lines[0]);
      if (i > 0) check(pieces[i - 1].end < p.start, "pieces are ascending and disjoint", lines[0]);
      for (const auto& w : whitelist) {
        // Ranges of different families never meet, whatever their numbers; within one family, one
        // must end before the other starts.
        check(w.family != p.family || w.end < p.start || w.start > p.end, "no piece meets the whitelist", lines[0]);
      }
      qv::blocker::u128 next = p.start;
      for (const auto& text : rangeToCIDRs(p)) {
        auto b = parseTarget(text);
        check(b && b->start == next && b->end <= p.end && prefixLen(*b).has_value(), "CIDRs tile the piece", text);
        next = b->end + 1;
      }
      check(next == p.end + 1, "CIDRs reach the piece's end", lines[0]);
    }
  }

  // All lines are merged here, the first one included, with no whitelist taken out.
  const auto merged = mergeTargets(lines);
  for (const auto* list : {&merged.v4, &merged.v6}) {
    for (size_t i = 1; i < list->size(); ++i) {
      // Touching ranges must have been joined as well: .0 to .3 and .4 to .7 have to come out as
      // .0 to .7, so at least one address lies between neighbours.
      check((*list)[i - 1].end < (*list)[i].start && (*list)[i - 1].end + 1 != (*list)[i].start,
            "merged ranges are ascending, disjoint and apart");
    }
  }
  return 0;
}
