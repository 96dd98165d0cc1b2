// Block events and the fleet blocklist: the host reports each block it makes
// to the hub, keeps the public address the hub saw it come from, and turns
// the fleet's agreed addresses into "RF" blocks of its own without
// overriding a decision this host took itself.
#include <algorithm>
#include <functional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/config/config.h"
#include "internal/grimlist/grimlist.h"
#include "internal/rules/rules.h"

namespace qv::agent {

namespace {

constexpr size_t kEventsPerRun = 500;
constexpr auto kEventWindow = std::chrono::hours(24 * 7);
constexpr size_t kBlocklistChunk = 1000;  // entries per transaction
constexpr size_t kSampleSize = 10;

size_t stampHash(std::string_view blockedAt) { return std::hash<std::string_view>{}(blockedAt); }

// "YYYY-MM-DD HH:MM:SS" naming a day of the calendar and a time of day. Read
// by hand: the time functions would consult the zone file for every entry of
// a large list.
bool localTimeText(std::string_view t) {
  static constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (t.size() != kForm.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kForm[i] == 'd' ? !digit : t[i] != kForm[i]) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  return num(11, 2) < 24 && num(14, 2) < 60 && num(17, 2) < 60;
}

// The expires_at to store for a fleet entry's expiry: local-time text as it
// is, RFC 3339 as the same moment in local time, empty as NULL; none for
// anything else.
std::optional<std::optional<std::string>> fleetExpiry(std::string_view text) {
  if (text.empty()) return std::optional<std::string>();
  if (localTimeText(text)) return std::optional<std::string>(text);
  if (auto t = ParseRFC3339(text)) return std::optional<std::string>(FormatLocal(*t));
  return std::nullopt;
}

// One fleet entry as it is to be stored; expiry none is NULL.
struct fleetBlock {
  std::string ip, severity, evidence;
  std::optional<std::string> expiry;
};

// What applying the fleet blocklist did so far.
struct applyCounts {
  int64_t added = 0, extended = 0, local = 0;
  std::vector<std::string> sample;  // the first kSampleSize addresses counted as new
  void addNew(const std::string& ip) {
    ++added;
    if (sample.size() < kSampleSize) sample.push_back(ip);
  }
};

constexpr std::string_view kReadBlock = "SELECT status, rule_code FROM malicious_ip WHERE client_ip = ?";
constexpr std::string_view kInsertBlock =
    "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
    "blocked_at, expires_at) VALUES (?, 'RF', ?, ?, 'blocked', 1, ?, ?, ?)";
constexpr std::string_view kExtendBlock =
    "UPDATE malicious_ip SET severity = ?, expires_at = ? WHERE client_ip = ? AND rule_code = 'RF' AND status = "
    "'blocked'";
constexpr std::string_view kReviveBlock =
    "UPDATE malicious_ip SET rule_code = 'RF', severity = ?, evidence = ?, detected_at = ?, blocked_at = ?, "
    "expires_at = ?, matched_rules = '', status = 'blocked' WHERE client_ip = ? AND status = 'expired'";

// The blocks of a chunk as qv_rows: c0 address, c1 severity, c2 evidence,
// c3 expiry (NULL when none).
class blockRows : public store::RowSource {
 public:
  explicit blockRows(std::vector<const fleetBlock*> rows) : rows_(std::move(rows)) {}
  size_t Rows() const override { return rows_.size(); }
  void Column(size_t row, int col, store::Cell& out) const override {
    const fleetBlock& b = *rows_[row];
    switch (col) {
      case 0: return out.Text(b.ip);
      case 1: return out.Text(b.severity);
      case 2: return out.Text(b.evidence);
      case 3:
        if (b.expiry) out.Text(*b.expiry);
        return;
    }
  }

 private:
  std::vector<const fleetBlock*> rows_;
};

store::Value expiryValue(const fleetBlock& b) { return b.expiry ? store::Value(*b.expiry) : store::Value(nullptr); }

// The chunk entry by entry: read the row, then insert, extend, revive or
// leave it. A failure commits the entries before it and is returned.
qv::Status applyOneByOne(store::DB& db, std::span<const fleetBlock> chunk, const std::string& pulled,
                         applyCounts& counts) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  qv::Status failed;
  {
    store::Stmt read, insert, extend, revive;
    for (auto [stmt, sql] : {std::pair{&read, kReadBlock}, std::pair{&insert, kInsertBlock},
                             std::pair{&extend, kExtendBlock}, std::pair{&revive, kReviveBlock}}) {
      auto p = tx->conn().Prepare(sql);
      if (!p) return std::unexpected(p.error());
      *stmt = std::move(*p);
    }
    for (const fleetBlock& b : chunk) {
      failed = [&]() -> qv::Status {
        if (auto st = read.Bind({b.ip}); !st) return st;
        auto has = read.Step();
        if (!has) return std::unexpected(has.error());
        std::string status, rule;
        if (*has) {
          status = read.row().Text(0);
          rule = read.row().Text(1);
        }
        read.Reset();
        if (!*has) {
          auto r = insert.Run({b.ip, b.severity, b.evidence, pulled, pulled, expiryValue(b)});
          if (!r) return std::unexpected(r.error());
          counts.addNew(b.ip);
        } else if (status == "blocked" && rule == "RF") {
          auto r = extend.Run({b.severity, expiryValue(b), b.ip});
          if (!r) return std::unexpected(r.error());
          ++counts.extended;
        } else if (status == "expired") {
          auto r = revive.Run({b.severity, b.evidence, pulled, pulled, expiryValue(b), b.ip});
          if (!r) return std::unexpected(r.error());
          counts.addNew(b.ip);
        } else {
          ++counts.local;
        }
        return {};
      }();
      if (!failed) break;
    }
  }
  if (auto st = tx->Commit(); !st && failed) failed = st;
  return failed;
}

// The chunk in one transaction with one read and one insert for all its
// entries; extensions and revivals one statement each. nullopt: the chunk
// names an address twice, or a statement failed (nothing of the chunk is
// kept then); the caller applies it one by one.
std::optional<applyCounts> applyBatched(store::DB& db, std::span<const fleetBlock> chunk,
                                        const std::string& pulled) {
  auto tx = db.Begin();
  if (!tx) return std::nullopt;
  std::vector<const fleetBlock*> all;
  std::unordered_map<std::string_view, const fleetBlock*> byIP;
  for (const auto& b : chunk) {
    if (!byIP.emplace(b.ip, &b).second) return std::nullopt;
    all.push_back(&b);
  }
  const blockRows allRows(all);
  std::unordered_map<std::string_view, std::pair<std::string, std::string>> held;  // status, rule
  {
    auto read = tx->conn().Prepare(
        "SELECT client_ip, status, rule_code FROM malicious_ip WHERE client_ip IN (SELECT c0 FROM qv_rows(?))");
    if (!read) return std::nullopt;
    read->Reset();
    read->BindRows(1, &allRows);
    for (;;) {
      auto more = read->Step();
      if (!more) return std::nullopt;
      if (!*more) break;
      const store::Row r = read->row();
      if (auto b = byIP.find(r.TextView(0)); b != byIP.end()) {
        held.emplace(b->first, std::pair{r.Text(1), r.Text(2)});
      }
    }
  }
  applyCounts c;
  std::vector<const fleetBlock*> inserts, extends, revives;
  for (const auto* b : all) {
    auto it = held.find(b->ip);
    if (it == held.end()) {
      inserts.push_back(b);
      c.addNew(b->ip);
    } else if (it->second.first == "blocked" && it->second.second == "RF") {
      extends.push_back(b);
      ++c.extended;
    } else if (it->second.first == "expired") {
      revives.push_back(b);
      c.addNew(b->ip);
    } else {
      ++c.local;
    }
  }
  {
    if (!inserts.empty()) {
      auto ins = tx->conn().Prepare(
          "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
          "blocked_at, expires_at) SELECT c0, 'RF', c1, c2, 'blocked', 1, ?2, ?2, c3 FROM qv_rows(?1)");
      if (!ins) return std::nullopt;
      const blockRows rows(inserts);
      ins->Reset();
      ins->BindRows(1, &rows);
      ins->BindText(2, pulled);
      if (!ins->Exec()) return std::nullopt;
    }
    auto extend = tx->conn().Prepare(kExtendBlock);
    auto revive = tx->conn().Prepare(kReviveBlock);
    if (!extend || !revive) return std::nullopt;
    for (const auto* b : extends) {
      if (!extend->Run({b->severity, expiryValue(*b), b->ip})) return std::nullopt;
    }
    for (const auto* b : revives) {
      if (!revive->Run({b->severity, b->evidence, pulled, pulled, expiryValue(*b), b->ip})) return std::nullopt;
    }
  }
  if (!tx->Commit()) return std::nullopt;
  return c;
}

// One chunk of the fleet blocklist: batched when it can be, else entry by
// entry, so that a failure keeps the entries before it.
qv::Status applyFleetChunk(store::DB& db, std::span<const fleetBlock> chunk, const std::string& pulled,
                           applyCounts& counts) {
  if (auto c = applyBatched(db, chunk, pulled)) {
    counts.added += c->added;
    counts.extended += c->extended;
    counts.local += c->local;
    for (auto& ip : c->sample) {
      if (counts.sample.size() < kSampleSize) counts.sample.push_back(std::move(ip));
    }
    return {};
  }
  return applyOneByOne(db, chunk, pulled, counts);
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
  int64_t whitelisted = 0, unusable = 0;
  applyCounts counts;
  if (!list.Entries.empty()) {
    auto wl = rules::LoadWhitelist(*db);
    if (!wl) return std::unexpected(wl.error());
    const std::string pulled = FormatLocal(Now());
    std::vector<fleetBlock> blocks;
    blocks.reserve(list.Entries.size());
    for (const auto& e : list.Entries) {
      if (e.IP.empty()) continue;
      // One address per entry, as the threat feed takes it: a prefix would
      // block a whole range (0.0.0.0/0 every address) on the hub's word.
      auto ip = grimlist::CanonicalAddress(e.IP);
      auto expiry = fleetExpiry(e.ExpiresAt);
      if (!ip || !expiry) {
        ++unusable;
        continue;
      }
      if (rules::IsWhitelisted(*ip, *wl)) {
        ++whitelisted;
        continue;
      }
      const std::string sev =
          e.MaxSeverity == "high" || e.MaxSeverity == "medium" || e.MaxSeverity == "low" ? e.MaxSeverity : "medium";
      blocks.push_back({std::move(*ip), sev,
                        fmt::format("fleet blocklist: {} host(s) consensus, max severity {} (pulled {})",
                                    e.SeenAgents, sev, pulled),
                        std::move(*expiry)});
    }
    for (size_t from = 0; from < blocks.size(); from += kBlocklistChunk) {
      const std::span<const fleetBlock> chunk(blocks.data() + from, std::min(kBlocklistChunk, blocks.size() - from));
      if (auto st = applyFleetChunk(*db, chunk, pulled, counts); !st) {
        // The new tag is not kept, so the next pull receives the whole list.
        blocklistTag = noted;
        return std::unexpected(st.error());
      }
    }
    if (unusable > 0) {
      logf(fmt::format("WARNING: [agent] fleet blocklist: skipped {} entries whose address or expiry is unusable",
                       unusable));
    }
  }
  const int64_t added = counts.added, extended = counts.extended, local = counts.local;
  const std::vector<std::string>& sample = counts.sample;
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
