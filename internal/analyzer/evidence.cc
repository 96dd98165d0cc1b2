// Evidence lines and log sources of a blocked address.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/pass_internal.h"
#include "internal/base/strings.h"

namespace qv::analyzer {

namespace {

using namespace std::chrono;

// Expected length of the UTF-8 sequence led by b; 1 for a byte that leads none.
size_t sequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

struct Window {
  std::string since, until;
};

Window windowOf(WallTime ref, int windowMinutes) {
  return {rules::FormatWallTime(ref - minutes{windowMinutes}), rules::FormatWallTime(ref)};
}

Result<std::string> lines(store::DB& db, std::string_view sql, std::string_view ip, WallTime ref, int windowMinutes,
                          const std::function<std::string(const store::Row&)>& line) {
  const Window w = windowOf(ref, windowMinutes);
  std::vector<std::string> out;
  auto st = db.Query(sql, {ip, w.since, w.until}, [&](const store::Row& row) { out.push_back(line(row)); });
  if (!st) return std::unexpected(st.error());
  return Join(out, "\n");
}

}  // namespace

std::string cutBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = maxBytes;
  // Look back at most three bytes for the lead byte of the character that
  // spans the cut; stray continuation bytes further back are cut like any byte.
  for (size_t back = 0; back <= 3 && back <= maxBytes; ++back) {
    const size_t p = maxBytes - back;
    const auto b = static_cast<unsigned char>(s[p]);
    if (isContinuation(b)) continue;
    if (p + sequenceLength(b) > maxBytes) cut = p;
    break;
  }
  return std::string(s.substr(0, cut));
}

Result<std::string> FetchEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes) {
  return lines(db,
               "SELECT req_time, method, path, status, user_agent FROM access_log WHERE client_ip = ? AND req_time "
               "BETWEEN ? AND ? ORDER BY (status >= 400 OR status = 302) DESC, req_time DESC LIMIT 3",
               ip, ref, windowMinutes, [](const store::Row& r) {
                 return fmt::format("{} {} {} {} \"{}\"", r.TextView(0), r.TextView(1), r.TextView(2), r.TextView(3),
                                    cutBytes(r.TextView(4), 80));
               });
}

Result<std::string> FetchDeniedEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes) {
  return lines(db,
               "SELECT req_time, vhost, err_code, detail FROM denied_log WHERE client_ip = ? AND req_time BETWEEN ? "
               "AND ? ORDER BY req_time DESC LIMIT 3",
               ip, ref, windowMinutes, [](const store::Row& r) {
                 return fmt::format("{} [{}] {} {}", r.TextView(0), r.TextView(1), r.TextView(2),
                                    cutBytes(r.TextView(3), 120));
               });
}

Result<std::string> FetchAuthEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes) {
  return lines(db,
               "SELECT req_time, user, method, detail FROM auth_fail_log WHERE client_ip = ? AND req_time BETWEEN ? "
               "AND ? ORDER BY req_time DESC LIMIT 3",
               ip, ref, windowMinutes, [](const store::Row& r) {
                 return fmt::format("{} sshd[{}] user={} {}", r.TextView(0), r.TextView(2), r.TextView(1),
                                    cutBytes(r.TextView(3), 120));
               });
}

Result<std::string> FetchEvidenceSources(store::DB& db, std::string_view ip, std::string_view ruleCode, WallTime ref,
                                         int windowMinutes) {
  std::string_view sql =
      "SELECT DISTINCT source FROM access_log WHERE client_ip = ? AND req_time BETWEEN ? AND ? AND source <> '' "
      "ORDER BY source";
  if (ruleCode == "R14") {
    sql =
        "SELECT DISTINCT source FROM denied_log WHERE client_ip = ? AND req_time BETWEEN ? AND ? AND source <> '' "
        "ORDER BY source";
  } else if (ruleCode == "R15") {
    sql =
        "SELECT DISTINCT source FROM auth_fail_log WHERE client_ip = ? AND req_time BETWEEN ? AND ? AND source <> "
        "'' ORDER BY source";
  }
  const Window w = windowOf(ref, windowMinutes);
  std::vector<std::string> out;
  auto st = db.Query(sql, {ip, w.since, w.until}, [&](const store::Row& row) { out.push_back(row.Text(0)); });
  if (!st) return std::unexpected(st.error());
  return Join(out, ",");
}

std::string MergeSources(std::string_view stored, std::string_view found) {
  std::set<std::string> items;
  for (const std::string& piece : Split(std::string(stored) + "," + std::string(found), ",")) {
    std::string_view item = TrimSpace(piece);
    if (!item.empty()) items.emplace(item);
  }
  return Join(std::vector<std::string>(items.begin(), items.end()), ",");
}

}  // namespace qv::analyzer
