// Evidence lines and log sources of a blocked address.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/pass_internal.h"
#include "internal/base/strings.h"
#include "internal/rules/rules.h"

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

// [ref - windowMinutes, ref], starting past `after` when that lies inside.
Window windowOf(WallTime ref, int windowMinutes, std::optional<WallTime> after) {
  return {rules::FormatWallTime(rules::FirstCounted(ref - minutes{windowMinutes}, after)), rules::FormatWallTime(ref)};
}

Result<std::string> lines(store::DB& db, std::string_view sql, std::string_view ip, WallTime ref, int windowMinutes,
                          std::optional<WallTime> after, const std::function<std::string(const store::Row&)>& line) {
  const Window w = windowOf(ref, windowMinutes, after);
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

// The lines of the newest three failed or redirected requests, then of the
// newest others when there are fewer: what ordering every row of the window
// by (failed or redirected, time) and taking three gives, read newest first
// through the address index and stopped as soon as the three are certain.
// Rows of the same second come in the order they were stored.
Result<std::string> FetchEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes,
                                  std::optional<WallTime> after) {
  static constexpr std::string_view kGroups[] = {
      "SELECT req_time, method, path, status, user_agent, id FROM access_log WHERE client_ip = ? AND req_time "
      "BETWEEN ? AND ? AND (status >= 400 OR status = 302) ORDER BY req_time DESC",
      "SELECT req_time, method, path, status, user_agent, id FROM access_log WHERE client_ip = ? AND req_time "
      "BETWEEN ? AND ? AND NOT (status >= 400 OR status = 302) ORDER BY req_time DESC",
  };
  struct Line {
    std::string time;
    int64_t id;
    std::string text;
  };
  const Window w = windowOf(ref, windowMinutes, after);
  auto lease = db.Acquire();
  if (!lease) return std::unexpected(lease.error());
  std::vector<std::string> out;
  for (std::string_view sql : kGroups) {
    const size_t want = 3 - out.size();
    std::vector<Line> group;
    auto st = (*lease)->Prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->Bind({ip, w.since, w.until}); !b) return std::unexpected(b.error());
    while (true) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      const store::Row r = st->row();
      std::string_view time = r.TextView(0);
      // Past the third row only rows of the third row's second can still
      // come before it.
      if (group.size() >= want && time != group[want - 1].time) break;
      group.push_back({std::string(time), r.Int(5),
                       fmt::format("{} {} {} {} \"{}\"", time, r.TextView(1), r.TextView(2), r.TextView(3),
                                   cutBytes(r.TextView(4), 80))});
    }
    std::stable_sort(group.begin(), group.end(), [](const Line& a, const Line& b) {
      return a.time != b.time ? a.time > b.time : a.id < b.id;
    });
    for (size_t i = 0; i < group.size() && i < want; ++i) out.push_back(std::move(group[i].text));
    if (out.size() == 3) break;
  }
  return Join(out, "\n");
}

Result<std::string> FetchDeniedEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes,
                                        std::optional<WallTime> after) {
  return lines(db,
               "SELECT req_time, vhost, err_code, detail FROM denied_log WHERE client_ip = ? AND req_time BETWEEN ? "
               "AND ? ORDER BY req_time DESC LIMIT 3",
               ip, ref, windowMinutes, after, [](const store::Row& r) {
                 return fmt::format("{} [{}] {} {}", r.TextView(0), r.TextView(1), r.TextView(2),
                                    cutBytes(r.TextView(3), 120));
               });
}

Result<std::string> FetchAuthEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes,
                                      std::optional<WallTime> after) {
  return lines(db,
               "SELECT req_time, user, method, detail FROM auth_fail_log WHERE client_ip = ? AND req_time BETWEEN ? "
               "AND ? ORDER BY req_time DESC LIMIT 3",
               ip, ref, windowMinutes, after, [](const store::Row& r) {
                 return fmt::format("{} sshd[{}] user={} {}", r.TextView(0), r.TextView(2), r.TextView(1),
                                    cutBytes(r.TextView(3), 120));
               });
}

Result<std::string> FetchEvidenceSources(store::DB& db, std::string_view ip, std::string_view ruleCode, WallTime ref,
                                         int windowMinutes, std::optional<WallTime> after) {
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
  } else if (!after && !g_plainSources) {
    // The access rows' sources of a day-long window are counted already, in
    // the counts the day-long rules keep (also across processes).
    if (auto kept = rules::KeptWindowSources(db, ref, windowMinutes, ip)) return std::move(*kept);
  }
  const Window w = windowOf(ref, windowMinutes, after);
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
