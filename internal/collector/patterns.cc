/*
 * Wraps RE2 so that line parsers can pull fields out of log lines without copying them. Each
 * accessor at the end builds one Pattern in a function-local static, and its constructor aborts on
 * an expression it cannot use. A caller asks group() for the index of a named field, then reads
 * that slot of the array filled by find(). The results are views into the searched text, so that
 * text must outlive them.
 */
#include "internal/collector/patterns.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::collector {

namespace {

RE2::Options latin1Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // RE2's own logging is off because the Pattern constructor prints the error itself before
  // aborting.
  o.set_log_errors(false);
  return o;
}

}  // namespace

Pattern::Pattern(std::string_view expr) : re_(re2::StringPiece(expr.data(), expr.size()), latin1Options()) {
  // RE2 does not count the whole match as a group, so the +1 reserves slot 0. combinedPattern has
  // 9 groups and needs 10 of the 12 slots; 11 groups is the limit.
  if (!re_.ok() || re_.NumberOfCapturingGroups() + 1 > kMaxGroups) {
    std::fprintf(stderr, "collector: bad built-in pattern %.*s: %s\n", static_cast<int>(expr.size()),
                 expr.data(), re_.error().c_str());
    std::abort();
  }
}

// The index counts opening parentheses from 1, unnamed groups included, and fits find()'s array
// directly. In combinedPattern "status" is 6, so find() needs n of at least 7 to fill it.
int Pattern::group(std::string_view name) const {
  const auto& named = re_.NamedCapturingGroups();
  auto it = named.find(std::string(name));
  if (it == named.end()) {
    std::fprintf(stderr, "collector: pattern %s has no group %.*s\n", re_.pattern().c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return it->second;
}

bool Pattern::find(std::string_view text, std::string_view* groups, int n) const {
  re2::StringPiece sp[kMaxGroups];
  if (n > kMaxGroups) n = kMaxGroups;
  // Matching into the local array leaves the caller's groups untouched when nothing matches.
  if (!re_.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, sp, n)) {
    return false;
  }
  // A group that took no part has a null data pointer, while one that matched "" points into text;
  // both have size 0.
  for (int i = 0; i < n; ++i) groups[i] = std::string_view(sp[i].data(), sp[i].size());
  return true;
}

// Requesting no submatches spares RE2 the work of locating the match.
bool Pattern::find(std::string_view text) const {
  return re_.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

// Initialisation of a local static is thread-safe, and a bad expression aborts at the first call
// of its accessor, not at startup.
#define QV_PATTERN(fn, expr)          \
  const Pattern& fn() {               \
    static const Pattern p(expr);     \
    return p;                         \
  }

// Quoted fields consume a backslash with its next character, so an escaped quote does not end the
// request. The user may contain spaces, and referer and ua are optional only as a pair.
QV_PATTERN(combinedPattern,
           R"re(^(?P<ip>\S+) +(?P<ident>\S+) +(?P<user>(?:[^\s"\\]|\\.)(?:[^"\\]|\\.)*?) +\[(?P<time>[^\[\]]+)\] +"(?P<request>(?:[^"\\]|\\.)*)" +(?P<status>\d{3}) +(?P<bytes>\d+|-)(?: +"(?P<referer>(?:[^"\\]|\\.)*)" +"(?P<ua>(?:[^"\\]|\\.)*)")?)re")
QV_PATTERN(hostPortPattern, R"re(^(?P<vhost>\S+):(?P<port>\d+) (?P<rest>.+)$)re")
QV_PATTERN(bareHostPattern, R"re(^(?P<vhost>[A-Za-z][A-Za-z0-9.\-]*) (?P<rest>.+)$)re")
QV_PATTERN(syslogPrefixPattern, R"re(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:[+-]\d{2}:\d{2}|Z) \S+ +)re")

QV_PATTERN(apacheErrorPattern,
           R"re(^\[(?P<time>[^\]]+)\] \[(?P<module>[^:\]]+):(?P<level>[^\]]+)\] \[pid [^\]]+\] \[(?:client|remote) (?P<client>\[[^\]]*\](?::\d+)?|[^\]]+)\] (?P<msg>.+)$)re")
QV_PATTERN(apacheCodePattern, R"re(^(AH\d+):\s*)re")
QV_PATTERN(nginxErrorPattern,
           R"re(^(?P<time>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(?P<level>[a-z]+)\] \d+#\d+: (?:\*\d+ )?(?P<msg>.+)$)re")

QV_PATTERN(authTraditionalPattern,
           R"re(^(?P<mon>[A-Z][a-z]{2}) +(?P<day>\d{1,2}) (?P<time>\d{2}:\d{2}:\d{2}) \S+ (?P<daemon>[a-zA-Z_-]+)\[\d+\]: (?P<msg>.+)$)re")
QV_PATTERN(authRFC3339Pattern,
           R"re(^(?P<ts>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) \S+ (?P<daemon>[a-zA-Z_-]+)\[\d+\]: (?P<msg>.+)$)re")
QV_PATTERN(closedPreauthPattern,
           R"re(^Connection closed by (?:authenticating|invalid) user (?P<user>.*) (?P<ip>\S+) port \d+ \[preauth\]$)re")
QV_PATTERN(pamFailurePattern, R"re(^pam_[a-z_]+\((?P<svc>[a-z_-]+):auth\): authentication failure;)re")
QV_PATTERN(pamUserPattern, R"re(\buser=(?P<user>[^\s]+))re")
QV_PATTERN(looseTraditionalPattern,
           R"re(^([A-Z][a-z]{2} +\d{1,2} \d{2}:\d{2}:\d{2}) \S+ ([a-zA-Z0-9_.-]+)(?:\[\d+\])?: (.+)$)re")
QV_PATTERN(looseRFC3339Pattern,
           R"re(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) \S+ ([a-zA-Z0-9_.-]+)(?:\[\d+\])?: (.+)$)re")
QV_PATTERN(authMessagePattern,
           R"re(^(pam_[a-z_]+\([a-zA-Z0-9_-]+:(auth|session|account)\)|Failed (password|publickey|keyboard-interactive|none)|Accepted (password|publickey|keyboard-interactive)|Invalid user |Illegal user |Connection closed by |Disconnected from |Received disconnect from |session (opened|closed) for user|authentication failure|error: maximum authentication attempts exceeded))re")

#undef QV_PATTERN

}  // namespace qv::collector
