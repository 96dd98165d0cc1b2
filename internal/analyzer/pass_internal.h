// Package-private pieces of the detection pass, declared here for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::analyzer {

// The verdict of one matched address, built up rule by rule.
struct hitInfo {
  std::string severity;  // the worst severity of all matched rules
  std::string ruleCode;  // the deciding rule
  int window = 0;        // the longest window of all matched rules (minutes)
  int64_t hitCount = 0;  // the deciding rule's count
  std::set<std::string> matched;

  // The matched codes sorted by bytes and joined by "," (R1,R10,R2).
  std::string matchedRules() const;
};

// n question marks joined by ", "; empty for 0.
std::string placeholders(size_t n);

// At most maxBytes bytes of s, cut back to the start of a UTF-8 sequence so
// that no character is split.
std::string cutBytes(std::string_view s, size_t maxBytes);

// Rule codes in evaluation order: "R" codes by number (R1, R2, ..., R15), any
// other code after them by bytes.
bool ruleOrderLess(std::string_view a, std::string_view b);

// Test seam: called after the stored blocks were read and before the first
// write, where another writer may step in.
inline std::function<void()> g_beforeWrites;

// Test seam: every block's sources read by their query, never taken from the
// window counts the day-long rules keep.
inline bool g_plainSources = false;

}  // namespace qv::analyzer
