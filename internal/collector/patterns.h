// The RE2 patterns of the line parsers, compiled once per process on first
// use and shared read-only by every thread.
//
// Patterns run in Latin-1 mode: a log line is bytes, and a byte that is not
// valid UTF-8 must still count as one "non-space" character instead of making
// the whole line unmatchable.
#pragma once

#include <cstddef>
#include <string_view>

#include <re2/re2.h>

namespace qv::collector {

class Pattern {
 public:
  // A pattern that does not compile is a programming error: it aborts.
  explicit Pattern(std::string_view expr);
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Index of a named group (aborts when the pattern has no such group).
  int group(std::string_view name) const;
  int groups() const { return re_.NumberOfCapturingGroups(); }

  // Leftmost match anywhere in text. groups[0] is the whole match, groups[i]
  // the i-th group (empty when it did not take part). `n` is the size of the
  // array; at most kMaxGroups.
  bool find(std::string_view text, std::string_view* groups, int n) const;
  bool find(std::string_view text) const;

  static constexpr int kMaxGroups = 12;

 private:
  RE2 re_;
};

// Web access lines.
const Pattern& combinedPattern();
const Pattern& hostPortPattern();
const Pattern& bareHostPattern();
const Pattern& syslogPrefixPattern();

// Web error lines.
const Pattern& apacheErrorPattern();
const Pattern& apacheCodePattern();
const Pattern& nginxErrorPattern();

// Authentication lines.
const Pattern& authTraditionalPattern();
const Pattern& authRFC3339Pattern();
const Pattern& closedPreauthPattern();
const Pattern& pamFailurePattern();
const Pattern& pamUserPattern();
const Pattern& looseTraditionalPattern();
const Pattern& looseRFC3339Pattern();
const Pattern& authMessagePattern();

}  // namespace qv::collector
