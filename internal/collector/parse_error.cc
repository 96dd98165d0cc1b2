// Web error lines: the Apache 2.4 error log (also behind the DSM prefix) and
// the nginx error log.

#include "internal/base/strings.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"
#include "internal/collector/patterns.h"

namespace qv::collector {

namespace {

constexpr size_t kVhostMax = 100;
constexpr size_t kClientMax = 45;
constexpr size_t kModuleMax = 50;
constexpr size_t kLevelMax = 20;
constexpr size_t kCodeMax = 20;
constexpr size_t kDetailMax = 300;
constexpr size_t npos = std::string_view::npos;


void clearRecord(DeniedRecord& r) {
  r.Vhost.clear();
  r.ClientIP.clear();
  r.ReqTime = TimePoint{};
  r.Module.clear();
  r.Level.clear();
  r.ErrCode.clear();
  r.Detail.clear();
}

// "HH:MM:SS" with an optional fraction, which is dropped.
bool clockFields(std::string_view s, int& hour, int& minute, int& second) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !digitsValue(s.substr(0, 2), hour) ||
      !digitsValue(s.substr(3, 2), minute) || !digitsValue(s.substr(6, 2), second)) {
    return false;
  }
  if (s.size() == 8) return true;
  if (s[8] != '.' || s.size() == 9) return false;
  for (char c : s.substr(9)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool isWeekday(std::string_view name) {
  if (name.size() != 3) return false;
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  std::string lower = AsciiLower(name);
  for (std::string_view d : kDays) {
    if (d == lower) return true;
  }
  return false;
}

}  // namespace

// ---- Apache ------------------------------------------------------------------

std::optional<TimePoint> ParseErrorTime(std::string_view text) {
  // Weekday, month, day, clock, year; a run of spaces separates them.
  std::string_view parts[5];
  size_t count = 0;
  for (size_t i = 0;;) {
    if (i >= text.size() || text[i] == ' ' || count == 5) return std::nullopt;
    size_t end = text.find(' ', i);
    if (end == npos) end = text.size();
    parts[count++] = text.substr(i, end - i);
    if (end == text.size()) break;
    i = end;
    while (i < text.size() && text[i] == ' ') ++i;
  }
  int day, year, hour, minute, second;
  if (count != 5 || !isWeekday(parts[0]) || parts[2].size() > 2 || !digitsValue(parts[2], day) ||
      parts[4].size() != 4 || !digitsValue(parts[4], year) || !clockFields(parts[3], hour, minute, second)) {
    return std::nullopt;
  }
  int month = monthNumber(parts[1]);
  if (month == 0) return std::nullopt;
  return localTime(year, month, day, hour, minute, second);
}

std::string_view stripClientPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == npos || colon + 1 == address.size()) return address;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (!isDigit(address[i])) return address;
  }
  std::string_view host = address.substr(0, colon);
  // An IPv6 address written without a port ("::1", "2001:db8::5",
  // "2001:db8:0:0:1:2:3:4") keeps its last group when taking it away would
  // leave no address.
  if (host.empty() || (isIPv6Text(address) && !isIPv6Text(host) && !isIPv4Text(host))) return address;
  return host;
}

bool ParseErrorLine(std::string_view line, std::string_view vhost, DeniedRecord& out) {
  clearRecord(out);
  line = stripSyslogPrefix(stripLineEnd(line));
  // Start-up notices and most module messages name no client: skip the
  // pattern for them.
  if (line.empty() || line[0] != '[' || (line.find("[client ") == npos && line.find("[remote ") == npos)) {
    return false;
  }
  const Pattern& p = apacheErrorPattern();
  static const int kTime = p.group("time"), kModule = p.group("module"), kLevel = p.group("level"),
                   kClient = p.group("client"), kMsg = p.group("msg");
  std::string_view g[Pattern::kMaxGroups];
  if (!p.find(line, g, p.groups() + 1)) return false;
  auto when = ParseErrorTime(g[kTime]);
  if (!when) return false;
  std::string_view code[2];
  std::string_view errCode = apacheCodePattern().find(g[kMsg], code, 2) ? code[1] : std::string_view();
  // An IPv6 client may be written in brackets: [2001:db8::1]:51548.
  std::string_view client = g[kClient];
  size_t close = client.find(']');
  client = client[0] == '[' && close != npos ? client.substr(1, close - 1) : stripClientPort(client);
  out.ReqTime = *when;
  truncateInto(out.ClientIP, client, kClientMax);
  truncateInto(out.Module, g[kModule], kModuleMax);
  truncateInto(out.Level, g[kLevel], kLevelMax);
  truncateInto(out.ErrCode, errCode, kCodeMax);
  truncateInto(out.Detail, g[kMsg], kDetailMax);
  out.Vhost.assign(vhost.data(), vhost.size());
  return true;
}

// ---- nginx -------------------------------------------------------------------

std::optional<TimePoint> ParseNginxErrorTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() != 19 || text[4] != '/' || text[7] != '/' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || !digitsValue(text.substr(0, 4), year) || !digitsValue(text.substr(5, 2), month) ||
      !digitsValue(text.substr(8, 2), day) || !digitsValue(text.substr(11, 2), hour) ||
      !digitsValue(text.substr(14, 2), minute) || !digitsValue(text.substr(17, 2), second)) {
    return std::nullopt;
  }
  return localTime(year, month, day, hour, minute, second);
}

std::string_view nginxErrCode(std::string_view message) {
  for (std::string_view s : {"access forbidden by rule", "is forbidden", "Permission denied"}) {
    if (message.find(s) != npos) return "NGX_FORBIDDEN";
  }
  for (std::string_view s : {"password mismatch", "was not found in", "no user/password was provided"}) {
    if (message.find(s) != npos) return "NGX_AUTH_FAIL";
  }
  return {};
}

// nginx appends its own context to an error message:
//
//   <message>, client: <address>, server: <name>[, request: "..."][, host: "..."]...
//
// Text the client chose can stand on both sides of it: modules write
// request-derived text into the message, often unquoted, and the request
// line, host and referrer values after it are not escaped. Any of them can
// carry a forged ", client: ..., server: ..." that looks exactly like
// nginx's own. So every ", client: <value>" (or "client: " opening the
// message) is a place nginx's context could begin; a message with exactly one
// such place names its client there, and a message with several gives no
// address at all. A client can thereby hide its own error lines, but it can
// never have one counted against another address.
//
// The same rule holds for every parser here: where text from outside could
// stand in for the field the server wrote, the line gives no record rather
// than a guessed address.
std::optional<NginxContext> nginxContext(std::string_view msg) {
  static constexpr std::string_view kClient = "client: ";
  static constexpr std::string_view kServer = ", server: ";
  // The value of a field: up to the next "," or quote, trimmed.
  auto value = [&](size_t from) {
    size_t end = msg.find_first_of(",\"", from);
    if (end == npos) end = msg.size();
    return std::pair{TrimSpace(msg.substr(from, end - from)), end};
  };
  std::optional<NginxContext> found;
  for (size_t at = msg.find(kClient); at != npos; at = msg.find(kClient, at + 1)) {
    if (at != 0 && (at < 2 || msg[at - 2] != ',' || msg[at - 1] != ' ')) continue;
    auto [client, end] = value(at + kClient.size());
    if (client.empty()) continue;
    if (found) return std::nullopt;
    NginxContext ctx{client, {}, at == 0 ? 0 : at - 2};
    if (msg.substr(end, kServer.size()) == kServer) ctx.server = value(end + kServer.size()).first;
    found = ctx;
  }
  return found;
}

bool ParseNginxErrorLine(std::string_view line, std::string_view vhost, DeniedRecord& out) {
  clearRecord(out);
  line = stripLineEnd(line);
  if (line.find("client: ") == npos) return false;  // cannot name a client
  const Pattern& p = nginxErrorPattern();
  static const int kTime = p.group("time"), kLevel = p.group("level"), kMsg = p.group("msg");
  std::string_view g[Pattern::kMaxGroups];
  if (!p.find(line, g, p.groups() + 1)) return false;
  auto when = ParseNginxErrorTime(g[kTime]);
  if (!when) return false;
  std::string_view msg = g[kMsg];
  auto ctx = nginxContext(msg);
  if (!ctx) return false;
  out.ReqTime = *when;
  truncateInto(out.ClientIP, ctx->client, kClientMax);
  std::string_view host = ctx->server.empty() || ctx->server == "_" ? vhost : ctx->server;
  truncateInto(out.Vhost, host, kVhostMax);
  out.Module.assign("nginx");
  truncateInto(out.Level, g[kLevel], kLevelMax);
  // Only nginx's message decides the code, not the request line or the
  // other client-supplied values of the context.
  truncateInto(out.ErrCode, nginxErrCode(msg.substr(0, ctx->at)), kCodeMax);
  truncateInto(out.Detail, msg, kDetailMax);
  return true;
}

}  // namespace qv::collector
