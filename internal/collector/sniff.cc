// Content sniffing: a sample of a file's lines run through the program's own
// parsers, the kind with most recognised lines wins. Verdicts are cached for
// the life of the process by device and inode; authentication logs carry the
// identities of their events, so a copy of another log can be recognised.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"

namespace qv::collector {

namespace {

// Entries must be lower case, because isCompressed lowers the name before it compares, so
// "auth.log.2.GZ" matches ".gz".
constexpr std::array<std::string_view, 15> kCompressed = {".gz",  ".xz",  ".bz2", ".zst",  ".zip",
                                                          ".lzma", ".7z",  ".z",   ".tgz",  ".txz",
                                                          ".tbz2", ".tbz", ".tzst", ".tlz", ".taz"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool blankLine(std::string_view s) { return std::all_of(s.begin(), s.end(), isBlank); }

}  // namespace

bool isCompressed(std::string_view name) {
  std::string lower = AsciiLower(name);
  for (auto suffix : kCompressed) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

// ---- cache ----

std::optional<sniffResult> sniffCache::get(uint64_t dev, uint64_t ino, int64_t size) const {
  std::lock_guard lock(mu_);
  auto it = m_.find({dev, ino});
  if (it == m_.end()) return std::nullopt;
  const sniffResult& v = it->second;
  // A file smaller than at its sampling was truncated or replaced under the same inode, so its old
  // verdict no longer holds.
  if (size < v.size) return std::nullopt;
  // A small file without a kind may have gained enough recognisable lines by growing, so it is
  // sampled again. A verdict that did find a kind survives growth.
  if (v.kind == sniffNone && v.wholeFile && size > v.size) return std::nullopt;
  return v;
}

void sniffCache::put(const sniffResult& v) {
  std::lock_guard lock(mu_);
  m_[{v.dev, v.ino}] = v;
}

void sniffCache::clear() {
  std::lock_guard lock(mu_);
  m_.clear();
}

sniffCache& theSniffCache() {
  // Created on the first call and shared by all callers, which is why each cache method takes the
  // mutex.
  static sniffCache c;
  return c;
}

// ---- sampling ----

Result<std::vector<std::string>> tailSample(const std::string& path) {
  struct stat st{};
  auto opened = openLogFD(path, &st);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // This size is fixed for the whole read, so lines appended meanwhile stay out of the sample.
  int64_t n = std::min<int64_t>(st.st_size, kTailSample);
  if (n <= 0) return std::vector<std::string>{};
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // A short read continues where it stopped: for a 250-byte file with n = 100, after 60 bytes
    // the next call asks for 40 at offset 250 - 100 + 60 = 210.
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, st.st_size - n + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(fileError("read", path, errno));
    // Stopping here with success would leave the buffer's zero filling in place, and the test
    // below would take the log for binary.
    if (r == 0) return Failf("read {}: file shrank while it was read", path);
    got += static_cast<size_t>(r);
  }
  // A zero byte marks binary content, which gives an empty sample and no error.
  if (buf.find('\0') != std::string::npos) return std::vector<std::string>{};

  // The last 2000 non-blank lines, found from the end; CR LF ends a line like LF.
  std::vector<std::string_view> rev;
  std::string_view all(buf);
  size_t end = all.size();
  while (rev.size() < kSampleLines) {
    // With end at 0, end - 1 would wrap round and rfind would search the whole buffer again. For
    // "a\r\nb\n" the rounds yield an empty piece, then "b", then "a" without its CR; the blank one
    // is skipped.
    size_t nl = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = all.substr(begin, end - begin);
    bool endsInLF = end < all.size();
    if (endsInLF && line.ends_with('\r')) line.remove_suffix(1);
    if (!blankLine(line)) rev.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::vector<std::string> lines;
  lines.reserve(rev.size());
  // The views point into buf, which dies on return, so the lines are copied while their order is
  // turned back to oldest first.
  for (auto it = rev.rbegin(); it != rev.rend(); ++it) lines.emplace_back(*it);
  return lines;
}

// Each line counts for the first parser that accepts it, so the order of the tests matters. Login
// failures and other messages of authentication daemons both count as auth.
sniffResult sniffLines(const std::vector<std::string>& lines, const std::string& path) {
  TimePoint now = Now();
  int apache = 0, nginx = 0, auth = 0;
  auto keys = std::make_shared<authKeys>();
  Record rec;
  AuthFailRecord arec;
  for (const auto& line : lines) {
    if (ParseLine(line, "default", rec)) {
      ++apache;
    } else if (ParseNginxLine(line, "default", rec)) {
      ++nginx;
    } else if (ParseAuthLine(line, now, arec)) {
      ++auth;
      // The key names the event, not the line: time, address, user and source. The host name is
      // not added, so the same failure written to two logs can meet under one key.
      keys->emplace(FormatRFC3339Local(arec.ReqTime) + "|" + arec.ClientIP + "|" + arec.User + "|" + arec.Source,
                    arec.ReqTime);
    } else if (auto parts = splitSyslog(line, now);
               parts && isAuthDaemon(parts->program) && isAuthMessage(parts->message)) {
      ++auth;
      keys->emplace(FormatRFC3339Local(parts->time) + "|" + std::string(parts->program) + "|" +
                        std::string(parts->message),
                    parts->time);
    }
  }
  sniffResult v;
  v.path = path;
  v.sampled = !lines.empty();
  int best = 0;
  // A later kind must beat the best count outright, so with 40 nginx and 40 auth lines nginx wins.
  // A kind below kMinKindLines is not considered, whatever the others have.
  for (auto [kind, count] : {std::pair{sniffApache, apache}, {sniffNginx, nginx}, {sniffAuth, auth}}) {
    if (count >= kMinKindLines && count > best) {
      best = count;
      v.kind = kind;
    }
  }
  v.score = best;
  // Other kinds get no keys, so containedIn is false for them and dropDuplicates keeps every web
  // log.
  if (v.kind == sniffAuth) v.keys = std::move(keys);
  return v;
}

sniffResult sniffFile(const std::string& path, const struct stat& st) {
  auto lines = tailSample(path);
  if (!lines || lines->empty()) {
    sniffResult v;
    v.path = path;
    // Only a refused permission is reported to the caller; other read errors look the same as an
    // empty or binary file.
    if (!lines && Is(lines.error(), kPermissionDenied)) v.openErr = lines.error();
    return v;
  }
  sniffResult v = sniffLines(*lines, path);
  v.size = st.st_size;
  v.dev = st.st_dev;
  v.ino = st.st_ino;
  // Tells the cache that the sample covered everything, so that a verdict of no kind is dropped
  // once the file grows.
  v.wholeFile = st.st_size <= kTailSample;
  return v;
}

// ---- duplicate files ----

std::pair<TimePoint, TimePoint> bounds(const authKeys& keys) {
  if (keys.empty()) return {};
  TimePoint lo = TimePoint::max(), hi = TimePoint::min();
  for (const auto& [k, t] : keys) {
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  return {lo, hi};
}

// The later start and the earlier end: 10:00-10:30 and 10:20-11:00 give 10:20-10:30. For spans
// that do not meet, the end lies before the start, which containedIn tests for.
std::pair<TimePoint, TimePoint> windowOverlap(const authKeys& a, const authKeys& b) {
  auto [af, al] = bounds(a);
  auto [bf, bl] = bounds(b);
  return {std::max(af, bf), std::min(al, bl)};
}

// Measures which share of a's events b also has, so swapping the arguments can change the answer.
// Only events inside the common time span count, since logs rotated at different moments cover
// different periods.
bool containedIn(const sniffResult& a, const sniffResult& b) {
  if (!a.keys || !b.keys || a.keys->empty() || b.keys->empty()) return false;
  auto [start, end] = windowOverlap(*a.keys, *b.keys);
  if (end < start) return false;
  // n can stay 0 although the spans meet: a has events at 10:00 and 11:00, b from 10:20 to 10:30.
  // The share test alone would then pass as 0 >= 0, hence the check on n at the end.
  int64_t n = 0, hits = 0;
  for (const auto& [k, t] : *a.keys) {
    if (t < start || t > end) continue;
    ++n;
    if (b.keys->contains(k)) ++hits;
  }
  // However small the sample, a file is a copy only of one it shares events
  // with: two logs of different events are both read.
  return n > 0 && static_cast<double>(hits) >= kContainment * static_cast<double>(n);
}

// The larger file wins, and equal sizes are settled by path, so of two mutual copies with
// different paths exactly one is preferred.
bool preferred(const sniffResult& a, const sniffResult& b) {
  if (a.size != b.size) return a.size > b.size;
  return CleanPath(a.path) < CleanPath(b.path);
}

namespace {

// Whether a is dropped as a copy of b.
bool droppedFor(const sniffResult& a, const sniffResult& b) {
  // A followed file is never dropped for one that is not followed; the other goes if either
  // contains the other. Between equals, a one-sided copy goes, and of mutual copies the one not
  // preferred.
  if (a.followed != b.followed) return !a.followed && (containedIn(a, b) || containedIn(b, a));
  return containedIn(a, b) && !(containedIn(b, a) && preferred(a, b));
}

}  // namespace

std::pair<std::vector<sniffResult>, std::vector<sniffResult>> dropDuplicates(const std::vector<sniffResult>& list) {
  std::vector<sniffResult> keep, drop;
  for (size_t i = 0; i < list.size(); ++i) {
    const sniffResult& a = list[i];
    bool copy = false;
    // Each file is compared with the whole list, dropped ones included, so the outcome does not
    // depend on the list's order. Both results keep that order.
    for (size_t j = 0; j < list.size() && !copy; ++j) {
      const sniffResult& b = list[j];
      if (i == j || b.kind != a.kind) continue;
      copy = droppedFor(a, b);
    }
    (copy ? drop : keep).push_back(a);
  }
  return {std::move(keep), std::move(drop)};
}

}  // namespace qv::collector
