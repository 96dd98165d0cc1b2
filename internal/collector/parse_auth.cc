// Authentication lines of the system log: sshd failures, connections closed
// before authentication, and PAM authentication failures, behind a
// traditional or RFC 3339 syslog header; plus the looser "auth-shaped" test
// of the content sniffer.

#include "internal/base/strings.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"
#include "internal/collector/patterns.h"

namespace qv::collector {

namespace {

constexpr size_t kClientMax = 45;
constexpr size_t kUserMax = 100;
constexpr size_t kMethodMax = 30;
constexpr size_t kDetailMax = 300;
constexpr size_t kSourceMax = 20;
constexpr size_t npos = std::string_view::npos;
constexpr auto kDay = std::chrono::hours(24);


size_t nonSpaceRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && !isSpace(s[j])) ++j;
  return j - i;
}

void clearRecord(AuthFailRecord& r) {
  r.ClientIP.clear();
  r.ReqTime = TimePoint{};
  r.User.clear();
  r.Method.clear();
  r.Detail.clear();
  r.Source.clear();
}

// RFC 3339 with an optional fraction of up to nine digits, as an instant
// truncated to the whole second.
std::optional<TimePoint> rfc3339Seconds(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      !digitsValue(s.substr(0, 4), year) || !digitsValue(s.substr(5, 2), month) ||
      !digitsValue(s.substr(8, 2), day) || !digitsValue(s.substr(11, 2), hour) ||
      !digitsValue(s.substr(14, 2), minute) || !digitsValue(s.substr(17, 2), second)) {
    return std::nullopt;
  }
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start || i - start > 9) return std::nullopt;
  }
  int offset = 0;
  if (i + 1 == s.size() && s[i] == 'Z') {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!digitsValue(s.substr(i + 1, 2), oh) || !digitsValue(s.substr(i + 4, 2), om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  auto t = utcTime(year, month, day, hour, minute, second);
  if (!t) return std::nullopt;
  return *t - std::chrono::seconds(offset);
}

// "Failed <method> for [invalid user ]<user> from <addr> port <n> ssh2[: ...]".
// The client chooses the user name before sshd's " from <addr> port <n>",
// and text after it too (the key or certificate description after "ssh2: "
// carries a certificate's key ID). Every " from <word> port <digits>" of the
// message could therefore be sshd's own: a message with exactly one names
// the address there, a message with several gives no record. A forged line
// can dodge counting, but it can never choose an address.
bool failedAttempt(std::string_view msg, std::string_view& method, std::string_view& user,
                   std::string_view& ip) {
  static constexpr std::string_view kFailed = "Failed ";
  if (!HasPrefix(msg, kFailed)) return false;
  std::string_view rest = msg.substr(kFailed.size());
  std::string_view tail;
  for (std::string_view m : {"password", "publickey", "keyboard-interactive/pam"}) {
    if (HasPrefix(rest, m) && rest.substr(m.size(), 5) == " for ") {
      method = m;
      tail = rest.substr(m.size() + 5);
      break;
    }
  }
  if (method.empty()) return false;
  size_t place = npos;
  for (size_t at = tail.find(" from "); at != npos; at = tail.find(" from ", at + 1)) {
    size_t addr = at + 6;
    size_t len = nonSpaceRun(tail, addr);
    size_t port = addr + len;
    if (len == 0 || tail.substr(port, 6) != " port " || port + 6 >= tail.size() || !isDigit(tail[port + 6])) {
      continue;
    }
    if (place != npos) return false;
    place = at;
    ip = tail.substr(addr, len);
  }
  if (place == npos) return false;
  static constexpr std::string_view kInvalid = "invalid user ";
  user = HasPrefix(tail, kInvalid) && place >= kInvalid.size()
             ? tail.substr(kInvalid.size(), place - kInvalid.size())
             : tail.substr(0, place);
  return true;
}

// The remote host of a PAM failure. The rhost field sits between fields
// that can carry client text (ruser before it, user after it), so every
// "rhost=" field of the message is read: when they do not all name the same
// host, the daemon's own field cannot be told from a forged one and the line
// gives no address.
std::optional<std::string_view> pamRemoteHost(std::string_view msg) {
  static constexpr std::string_view kField = "rhost=";
  std::optional<std::string_view> host;
  for (size_t at = msg.find(kField); at != npos; at = msg.find(kField, at + 1)) {
    if (at == 0 || !isSpace(msg[at - 1])) continue;
    size_t start = at + kField.size();
    std::string_view value = msg.substr(start, nonSpaceRun(msg, start));
    if (host && *host != value) return std::nullopt;
    host = value;
  }
  return host;
}

}  // namespace

std::optional<TimePoint> parseAuthTime(std::string_view month, std::string_view day, std::string_view clock,
                                       std::string_view stamp, TimePoint now) {
  if (!stamp.empty()) return rfc3339Seconds(stamp);
  int mon = monthNumber(month);
  int d, hour, minute, second;
  if (mon == 0 || day.size() > 2 || !digitsValue(day, d) || clock.size() != 8 || clock[2] != ':' ||
      clock[5] != ':' || !digitsValue(clock.substr(0, 2), hour) || !digitsValue(clock.substr(3, 2), minute) ||
      !digitsValue(clock.substr(6, 2), second)) {
    return std::nullopt;
  }
  // The year of `now`, or the one before when that would put the line more
  // than a day ahead of `now`.
  int year = localYear(now);
  auto t = localTime(year, mon, d, hour, minute, second);
  if (t) {
    if (*t - now > kDay) return localTime(year - 1, mon, d, hour, minute, second);
    return t;
  }
  // 29 February outside a leap year: it belongs to the year before only when
  // this year's 1 March at that clock is still more than a day ahead.
  if (mon == 2 && d == 29) {
    auto march = localTime(year, 3, 1, hour, minute, second);
    if (march && *march - now > kDay) return localTime(year - 1, mon, d, hour, minute, second);
  }
  return std::nullopt;
}

bool ParseAuthLine(std::string_view line, TimePoint now, AuthFailRecord& out) {
  clearRecord(out);
  line = stripLineEnd(line);
  // Most lines of a system log are no failure at all: a line without the
  // words every failure shape starts with cannot match, and skips the
  // header pattern.
  if (line.find("Failed ") == npos && line.find("Connection closed by ") == npos &&
      line.find(":auth): authentication failure;") == npos) {
    return false;
  }
  std::string_view g[Pattern::kMaxGroups];
  std::string_view month, day, clock, stamp, daemon, msg;
  const Pattern& trad = authTraditionalPattern();
  const Pattern& rfc = authRFC3339Pattern();
  static const int kMon = trad.group("mon"), kDayOfMonth = trad.group("day"), kClock = trad.group("time"),
                   kTradDaemon = trad.group("daemon"), kTradMsg = trad.group("msg");
  static const int kStamp = rfc.group("ts"), kRfcDaemon = rfc.group("daemon"), kRfcMsg = rfc.group("msg");
  if (trad.find(line, g, trad.groups() + 1)) {
    month = g[kMon];
    day = g[kDayOfMonth];
    clock = g[kClock];
    daemon = g[kTradDaemon];
    msg = g[kTradMsg];
  } else if (rfc.find(line, g, rfc.groups() + 1)) {
    stamp = g[kStamp];
    daemon = g[kRfcDaemon];
    msg = g[kRfcMsg];
  } else {
    return false;
  }

  std::string_view ip, user, method, source;
  const Pattern& closed = closedPreauthPattern();
  const Pattern& pam = pamFailurePattern();
  static const int kClosedUser = closed.group("user"), kClosedIP = closed.group("ip"), kSvc = pam.group("svc"),
                   kPamUser = pamUserPattern().group("user");
  if (failedAttempt(msg, method, user, ip)) {
    source = daemon;
  } else if (closed.find(msg, g, closed.groups() + 1)) {
    // Anchored at the end: the address is the one right before the port,
    // however many words the user name holds.
    user = g[kClosedUser];
    ip = g[kClosedIP];
    method = "preauth";
    source = daemon;
  } else if (pam.find(msg, g, pam.groups() + 1)) {
    source = g[kSvc];
    auto host = pamRemoteHost(msg);
    if (!host) return false;
    ip = *host;
    if (pamUserPattern().find(msg, g, pamUserPattern().groups() + 1)) user = g[kPamUser];
    method = "pam";
  } else {
    return false;
  }
  if (ip.empty() || ip == "::1" || ip == "127.0.0.1") return false;
  auto when = parseAuthTime(month, day, clock, stamp, now);
  if (!when) return false;
  out.ReqTime = *when;
  truncateInto(out.ClientIP, ip, kClientMax);
  truncateInto(out.User, user, kUserMax);
  truncateInto(out.Method, method, kMethodMax);
  truncateInto(out.Detail, msg, kDetailMax);
  truncateInto(out.Source, source, kSourceMax);
  return true;
}

std::optional<SyslogParts> splitSyslog(std::string_view line, TimePoint now) {
  std::string_view g[4];
  if (looseTraditionalPattern().find(line, g, 4)) {
    std::string_view head = g[1];
    size_t a = head.find(' ');
    size_t b = head.find_first_not_of(' ', a);
    size_t c = head.find(' ', b);
    auto t = parseAuthTime(head.substr(0, a), head.substr(b, c - b), head.substr(c + 1), {}, now);
    if (!t) return std::nullopt;
    return SyslogParts{*t, g[2], g[3]};
  }
  if (looseRFC3339Pattern().find(line, g, 4)) {
    auto t = parseAuthTime({}, {}, {}, g[1], now);
    if (!t) return std::nullopt;
    return SyslogParts{*t, g[2], g[3]};
  }
  return std::nullopt;
}

bool isAuthDaemon(std::string_view program) {
  if (HasPrefix(program, "sshd")) return true;
  for (std::string_view name :
       {"sudo", "su", "login", "ftpd", "vsftpd", "proftpd", "polkitd", "systemd-logind", "unix_chkpwd"}) {
    if (program == name) return true;
  }
  return false;
}

bool isAuthMessage(std::string_view message) { return authMessagePattern().find(message); }

}  // namespace qv::collector
