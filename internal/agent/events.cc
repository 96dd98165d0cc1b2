// Block events and the fleet blocklist: the host reports each block it makes
// to the hub, keeps the public address the hub saw it come from, and turns
// the fleet's agreed addresses into "RF" blocks of its own without
// overriding a decision this host took itself.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/config/config.h"
#include "internal/rules/rules.h"

namespace qv::agent {

namespace {

constexpr size_t kEventsPerRun = 500;
constexpr auto kEventWindow = std::chrono::hours(24 * 7);
constexpr size_t kBlocklistChunk = 1000;  // entries per transaction
constexpr size_t kSampleSize = 10;

size_t stampHash(std::string_view blockedAt) { return std::hash<std::string_view>{}(blockedAt); }

// The expires_at to store for a fleet entry's expiry: local-time text as it
// is, RFC 3339 as the same moment in local time, empty as NULL; none for
// anything else.
std::optional<store::Value> fleetExpiry(std::string_view text) {
  if (text.empty()) return store::Value(nullptr);
  if (ParseLocal(text)) return store::Value(text);
  if (auto t = ParseRFC3339(text)) return store::Value(FormatLocal(*t));
  return std::nullopt;
}

}  // namespace

Result<Uplink::EventBatch> Uplink::collectEvents() {
  if (!db) return Fail("no database");
  const std::string floor = FormatLocal(Now() - kEventWindow);
  // Every block of the window: the ones accepted in their present form stay
  // remembered, the rest are candidates. The window's end drops the others.
  std::unordered_map<int64_t, size_t> kept;
  std::vector<std::pair<std::string, int64_t>> fresh;  // blocked_at, id
  auto st = db->Query(
      "SELECT id, blocked_at FROM malicious_ip WHERE status = 'blocked' AND rule_code <> 'RF' AND blocked_at > ?",
      {floor}, [&](const store::Row& r) {
        const int64_t id = r.Int(0);
        const std::string_view at = r.TextView(1);
        const size_t h = stampHash(at);
        if (auto it = accepted_.find(id); it != accepted_.end() && it->second == h) {
          kept.emplace(id, h);
        } else {
          fresh.emplace_back(std::string(at), id);
        }
      });
  if (!st) return std::unexpected(st.error());
  accepted_ = std::move(kept);
  EventBatch out;
  if (fresh.empty()) return out;
  const size_t n = std::min(fresh.size(), kEventsPerRun);
  std::partial_sort(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(n), fresh.end());
  nlohmann::json ids = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) ids.push_back(fresh[i].second);
  st = db->Query(
      "SELECT m.id, m.client_ip, m.rule_code, m.severity, COALESCE(m.evidence, ''), m.blocked_at, "
      "COALESCE(p.country, ''), COALESCE(p.city, ''), COALESCE(p.latitude, 0), COALESCE(p.longitude, 0) "
      "FROM malicious_ip m LEFT JOIN ip_profile p ON p.client_ip = m.client_ip "
      "WHERE m.id IN (SELECT value FROM json_each(?)) AND m.status = 'blocked' AND m.rule_code <> 'RF' "
      "ORDER BY m.blocked_at, m.id",
      {ids.dump()}, [&](const store::Row& r) {
        fleet::Event e;
        e.IP = r.Text(1);
        e.RuleCode = r.Text(2);
        e.Severity = r.Text(3);
        e.Evidence = r.Text(4);
        e.BlockedAt = r.Text(5);
        e.Country = r.Text(6);
        e.City = r.Text(7);
        e.Lat = r.Real(8);
        e.Lon = r.Real(9);
        out.sent.emplace_back(r.Int(0), e.BlockedAt);
        out.events.push_back(std::move(e));
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

void Uplink::markSent(const EventBatch& b) {
  for (const auto& [id, at] : b.sent) accepted_[id] = stampHash(at);
}

qv::Status Uplink::PushEvents() {
  auto key = ensureKey();
  if (!key) return std::unexpected(key.error());
  auto batch = collectEvents();
  if (!batch) return std::unexpected(batch.error());
  if (batch->events.empty()) return {};
  nlohmann::json answer;
  if (auto st = postAuth("/fleet/events", *key, fleet::ToJSON(fleet::EventBatch{batch->events}), &answer); !st) {
    return st;
  }
  markSent(*batch);
  fleet::AckResponse ack;
  (void)fleet::FromJSON(answer, ack);
  rememberPublicIP(ack.YourIP);
  logf(fmt::format("INFO: [agent] pushed {} block events ({} newly stored)", batch->events.size(), ack.Accepted));
  return {};
}

void Uplink::rememberPublicIP(std::string_view text) {
  if (!db || !blocker::PublicIPAcceptable(text)) return;
  auto ip = blocker::CanonicalTarget(TrimSpace(text));
  if (!ip || *ip == settingValue(db, "net.public_ip")) return;
  if (auto st = config::SaveSetting(*db, "net.public_ip", *ip); !st) {
    logf(fmt::format("WARNING: [agent] cannot cache our public address {}: {}", *ip, st.error().message()));
    return;
  }
  logf(fmt::format("INFO: [agent] hub reports our public address as {}", *ip));
}

Result<int64_t> Uplink::PullBlocklist() {
  if (!subscribe) return 0;
  auto key = ensureKey();
  if (!key) return std::unexpected(key.error());
  if (!db) return Fail("no database");
  if (blocklistTag.empty()) blocklistTag = settingValue(db, "supply.blocklist_etag");
  const std::string noted = blocklistTag;
  nlohmann::json answer;
  auto unchanged = getAuthCond("/fleet/blocklist", *key, &blocklistTag, &answer);
  if (!unchanged) return std::unexpected(unchanged.error());
  (void)config::SaveSetting(*db, "supply.blocklist_last_ok", FormatLocal(Now()));

  fleet::BlocklistResponse list;
  if (!*unchanged) {
    if (auto st = fleet::FromJSON(answer, list); !st) return std::unexpected(st.error());
  }
  int64_t added = 0, extended = 0, whitelisted = 0, local = 0, unusable = 0;
  std::vector<std::string> sample;
  if (!list.Entries.empty()) {
    auto wl = rules::LoadWhitelist(*db);
    if (!wl) return std::unexpected(wl.error());
    const std::string pulled = FormatLocal(Now());

    // One entry; a failure leaves the entries before it applied.
    struct stmts {
      store::Stmt read, insert, extend, revive;
    };
    auto apply = [&](stmts& s, const fleet::BlocklistEntry& e) -> qv::Status {
      if (e.IP.empty()) return {};
      auto ip = blocker::CanonicalTarget(e.IP);
      auto expiry = fleetExpiry(e.ExpiresAt);
      if (!ip || !expiry) {
        ++unusable;
        return {};
      }
      if (rules::IsWhitelisted(*ip, *wl)) {
        ++whitelisted;
        return {};
      }
      const std::string sev =
          e.MaxSeverity == "high" || e.MaxSeverity == "medium" || e.MaxSeverity == "low" ? e.MaxSeverity : "medium";
      const std::string evidence = fmt::format("fleet blocklist: {} host(s) consensus, max severity {} (pulled {})",
                                               e.SeenAgents, sev, pulled);
      if (auto st = s.read.Bind({*ip}); !st) return st;
      auto has = s.read.Step();
      if (!has) return std::unexpected(has.error());
      std::string status, rule;
      if (*has) {
        status = s.read.row().Text(0);
        rule = s.read.row().Text(1);
      }
      s.read.Reset();
      Result<int64_t> r = 0;
      if (!*has) {
        r = s.insert.Run({*ip, sev, evidence, pulled, pulled, *expiry});
        if (r) ++added;
      } else if (status == "blocked" && rule == "RF") {
        r = s.extend.Run({sev, *expiry, *ip});
        if (r) ++extended;
      } else if (status == "expired") {
        r = s.revive.Run({sev, evidence, pulled, pulled, *expiry, *ip});
        if (r) ++added;
      } else {
        ++local;
        return {};
      }
      if (!r) return std::unexpected(r.error());
      if (!*has || status == "expired") {
        if (sample.size() < kSampleSize) sample.push_back(*ip);
      }
      return {};
    };

    for (size_t from = 0; from < list.Entries.size(); from += kBlocklistChunk) {
      auto tx = db->Begin();
      if (!tx) return std::unexpected(tx.error());
      qv::Status failed;
      {
        stmts s;
        const std::pair<store::Stmt*, std::string_view> sqls[] = {
            {&s.read, "SELECT status, rule_code FROM malicious_ip WHERE client_ip = ?"},
            {&s.insert,
             "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
             "blocked_at, expires_at) VALUES (?, 'RF', ?, ?, 'blocked', 1, ?, ?, ?)"},
            {&s.extend,
             "UPDATE malicious_ip SET severity = ?, expires_at = ? "
             "WHERE client_ip = ? AND rule_code = 'RF' AND status = 'blocked'"},
            {&s.revive,
             "UPDATE malicious_ip SET rule_code = 'RF', severity = ?, evidence = ?, detected_at = ?, blocked_at = ?, "
             "expires_at = ?, matched_rules = '', status = 'blocked' WHERE client_ip = ? AND status = 'expired'"},
        };
        for (const auto& [stmt, sql] : sqls) {
          auto p = tx->conn().Prepare(sql);
          if (!p) return std::unexpected(p.error());
          *stmt = std::move(*p);
        }
        const size_t to = std::min(list.Entries.size(), from + kBlocklistChunk);
        for (size_t i = from; i < to && failed; ++i) failed = apply(s, list.Entries[i]);
      }
      // The entries before a failure stay applied.
      if (auto st = tx->Commit(); !st && failed) failed = st;
      if (!failed) {
        // The new tag is not kept, so the next pull receives the whole list.
        blocklistTag = noted;
        return std::unexpected(failed.error());
      }
    }
    if (unusable > 0) {
      logf(fmt::format("WARNING: [agent] fleet blocklist: skipped {} entries whose address or expiry is unusable",
                       unusable));
    }
  }
  if (added > 0) {
    std::string joined;
    for (const auto& ip : sample) joined += (joined.empty() ? "" : ", ") + ip;
    (void)db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (NULL, ?, ?, ?, '')",
                   {std::string_view("fleet_block"), fmt::format("{} ip(s)", added),
                    fmt::format("fleet blocklist applied: {} new, {} extended, sample: {}", added, extended, joined)});
  }
  if (added > 0 || extended > 0 || whitelisted > 0) {
    logf(fmt::format("INFO: [agent] fleet blocklist: {} new, {} extended, {} whitelisted skipped, {} local-decision "
                     "skipped",
                     added, extended, whitelisted, local));
  }
  if (!blocklistTag.empty() && blocklistTag != noted) {
    (void)config::SaveSetting(*db, "supply.blocklist_etag", blocklistTag);
  }
  return added;
}

Result<bool> Uplink::BlocklistUnchanged() {
  if (!subscribe) return true;
  std::string tag = settingValue(db, "supply.blocklist_etag");
  if (tag.empty()) return false;
  auto key = ensureKey();
  if (!key) return std::unexpected(key.error());
  return getAuthCond("/fleet/blocklist", *key, &tag, nullptr);
}

}  // namespace qv::agent
