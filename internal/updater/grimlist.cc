// The threat-address feed: check the hub's snapshot, prove it, and turn it
// into blocks of this host in one transaction.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/rules/rules.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

// The feed's records as the rows of the one insert into grimlist.
class feedRows : public store::RowSource {
 public:
  feedRows(const std::vector<grimlist::Record>& recs, const std::vector<uint32_t>& order)
      : recs_(recs), order_(order) {}
  size_t Rows() const override { return order_.size(); }
  void Column(size_t row, int col, store::Cell& out) const override {
    const grimlist::Record& r = recs_[order_[row]];
    switch (col) {
      case 0: return out.Text(r.IP);
      case 1: return out.Text(r.FirstSeen);
      case 2: return out.Text(r.LastSeen);
      case 3: if (r.HitCount) out.Int(*r.HitCount); return;
      case 4: if (r.AgentCount) out.Int(*r.AgentCount); return;
      case 5: return out.Text(r.Category);
      case 6: return out.Text(r.Confidence);
      case 7: return out.Text(r.Severity);
      case 8: return out.Text(r.ExpiresAt);
    }
  }

 private:
  const std::vector<grimlist::Record>& recs_;
  const std::vector<uint32_t>& order_;
};

// The schema keeps a block's severity to these three; any other feed word
// blocks as "medium" (the grimlist row keeps the word).
std::string_view blockSeverity(std::string_view s) {
  return s == "high" || s == "medium" || s == "low" ? s : std::string_view("medium");
}

// The blocks the feed adds, as the rows of one insert: address, severity,
// evidence, expiry (NULL: no end of its own).
class blockRows : public store::RowSource {
 public:
  blockRows(const std::vector<grimlist::Record>& recs, const std::vector<uint32_t>& which)
      : recs_(recs), which_(which) {}
  size_t Rows() const override { return which_.size(); }
  void Column(size_t row, int col, store::Cell& out) const override {
    const grimlist::Record& r = recs_[which_[row]];
    switch (col) {
      case 0: return out.Text(r.IP);
      case 1: return out.Text(blockSeverity(r.Severity));
      case 2: return out.TextCopy(fmt::format("threat address database: {}, confidence {}", r.Category, r.Confidence));
      case 3:
        if (auto at = grimlistExpiry(r.ExpiresAt)) out.TextCopy(*at);
        return;
    }
  }

 private:
  const std::vector<grimlist::Record>& recs_;
  const std::vector<uint32_t>& which_;
};

// Whether an RFC 3339 text names a moment before now; unreadable is not.
bool expiredAt(std::string_view rfc3339, TimePoint now) {
  if (rfc3339.empty()) return false;
  auto t = ParseRFC3339(rfc3339);
  return t && *t < now;
}

// Whether a stored expires_at lies before now (as text: stored times are
// local "YYYY-MM-DD HH:MM:SS" and sort as text); a text of another shape,
// the empty one included, never expires.
bool storedExpired(std::string_view text, std::string_view nowText) {
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return text < nowText;
}

// A feed block about to be lifted.
struct stale {
  std::string ip;
  bool expired;
};

// The feed's rows still carrying its verdict. Detection and a fleet revival
// can leave origin "grimlist" on a block of their own; the rule code tells
// them apart.
constexpr std::string_view kFeedBlocks = "origin = 'grimlist' AND rule_code = 'GRL' AND status = 'blocked'";

}  // namespace

std::optional<std::string> grimlistExpiry(std::string_view expiresAt) {
  if (expiresAt.empty()) return std::nullopt;
  auto t = ParseRFC3339(expiresAt);
  if (!t) return std::nullopt;
  return FormatLocal(*t);
}

Result<std::vector<grimlist::Record>> parseGrimlistFeed(std::string_view data) {
  std::vector<grimlist::Record> out;
  std::string err;
  if (!grimlist::ParseFeed(data, out, err)) return Fail(err);
  return out;
}

Status applyGrimlist(store::DB& db, const std::vector<grimlist::Record>& records, const grimlist::Manifest& m,
                     FeedResult& res, Logger log) {
  auto whitelist = rules::LoadWhitelist(db);
  if (!whitelist) return std::unexpected(whitelist.error());

  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  if (auto s = c.Exec("DELETE FROM grimlist"); !s) return s;
  // The one "now" of this application: expiry tests and every stamp written.
  const TimePoint now = Now();
  const std::string nowText = FormatLocal(now);

  // The records by address: the indexes on addresses then grow in order,
  // which keeps the writes on few pages. Every count is independent of the
  // order (a repeated address fails the whole application).
  std::vector<uint32_t> order(records.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return records[a].IP < records[b].IP; });

  // 5a: what the feed said, every record as given, in one statement.
  {
    auto ins = c.Prepare(
        "INSERT INTO grimlist (ip, first_seen, last_seen, hit_count, agent_count, category, confidence, severity, "
        "expires_at) SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8 FROM qv_rows(?)");
    if (!ins) return std::unexpected(ins.error());
    feedRows rows(records, order);
    ins->Reset();
    ins->BindRows(1, &rows);
    if (auto s = ins->Exec(); !s) return s;
  }

  // 5b-5e: which records become blocks.
  std::unordered_set<std::string_view> present;
  present.reserve(records.size());
  std::vector<uint32_t> toBlock;
  {
    auto count = c.Prepare("SELECT COUNT(*) FROM malicious_ip WHERE client_ip = ?");
    if (!count) return std::unexpected(count.error());
    for (uint32_t i : order) {
      const grimlist::Record& r = records[i];
      const bool expired = expiredAt(r.ExpiresAt, now);
      if (!expired) present.insert(r.IP);
      if (expired || rules::IsWhitelisted(r.IP, *whitelist)) {
        ++res.Skipped;
        continue;
      }
      count->Reset();
      count->BindText(1, r.IP);
      auto row = count->Step();
      if (!row) return std::unexpected(row.error());
      const int64_t known = *row ? count->row().Int(0) : 0;
      count->Reset();
      if (known > 0) {
        ++res.Skipped;
        continue;
      }
      toBlock.push_back(i);
    }
  }

  // 5f: the new blocks, in one statement (each address once: a repeated
  // one has already failed the insert above).
  {
    auto ins = c.Prepare(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
        "blocked_at, expires_at, origin) SELECT c0, 'GRL', c1, c2, 'blocked', 1, ?2, ?2, c3, 'grimlist' "
        "FROM qv_rows(?1)");
    if (!ins) return std::unexpected(ins.error());
    blockRows rows(records, toBlock);
    ins->Reset();
    ins->BindRows(1, &rows);
    ins->BindText(2, nowText);
    if (auto s = ins->Exec(); !s) return s;
    res.Blocked = static_cast<int64_t>(toBlock.size());
  }

  // 6: the feed blocks to lift, all read before any is changed.
  std::vector<stale> lift;
  auto q = c.Query(fmt::format("SELECT client_ip, expires_at FROM malicious_ip WHERE {}", kFeedBlocks), {},
                   [&](const store::Row& row) {
                     std::string ip = row.Text(0);
                     const bool expired = storedExpired(row.IsNull(1) ? "" : row.TextView(1), nowText);
                     if (expired || !present.contains(ip)) lift.push_back({std::move(ip), expired});
                   });
  if (!q) return q;

  // 7: lift them, one address at a time.
  {
    auto up = c.Prepare(fmt::format(
        "UPDATE malicious_ip SET status = 'unblocked', unblocked_at = ? WHERE client_ip = ? AND {}",
        kFeedBlocks));
    if (!up) return std::unexpected(up.error());
    for (const stale& s : lift) {
      if (auto n = up->Run({nowText, s.ip}); !n) return std::unexpected(n.error());
      ++(s.expired ? res.Expired : res.Reclaimed);
    }
  }

  // 8-9: the applied version and stamp.
  const std::pair<std::string_view, std::string_view> applied[] = {
      {"INSERT INTO agg_state (name, text_value, updated_at) VALUES ('grimlist_version', ?, ?) "
       "ON CONFLICT(name) DO UPDATE SET text_value = excluded.text_value, updated_at = excluded.updated_at",
       m.Version},
      {"INSERT INTO app_settings (name, value, updated_at) VALUES ('grimlist.generated_at', ?, ?) "
       "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
       m.GeneratedAt},
  };
  for (const auto& [sql, value] : applied) {
    if (auto s = c.Exec(sql, {value, nowText}); !s) return s;
  }
  if (auto s = tx->Commit(); !s) return s;

  if (log) {
    log(fmt::format("INFO: [grimlist] v{} applied: {} entries, {} blocked, {} reclaimed, {} expired, {} skipped",
                    m.Version, res.Entries, res.Blocked, res.Reclaimed, res.Expired, res.Skipped));
  }
  return {};
}

Result<FeedResult> CheckAndApplyGrimlistFrom(store::DB& db, const FetchFunc& fetch, Logger log) {
  if (!fetch) return Fail("no feed source configured");
  auto manifestText = fetch("grimlist.json");
  if (!manifestText) return std::unexpected(Wrap(manifestText.error(), "fetch manifest"));
  grimlist::Manifest m;
  if (std::string err; !grimlist::DecodeManifest(*manifestText, m, err)) return Failf("parse manifest: {}", err);
  FeedResult res;
  res.Version = m.Version;
  res.GeneratedAt = m.GeneratedAt;

  auto newer = VersionIsNewer(m.Version, CurrentGrimlistVersion(db));
  if (!newer) return std::unexpected(Wrap(newer.error(), "feed refused"));
  if (!*newer) return res;

  auto data = fetch(m.File);
  if (!data) return std::unexpected(Wrap(data.error(), "fetch feed"));
  // Digest, then signature: no byte of the data is read before both hold.
  if (DigestHex(HashBytes(*data)) != AsciiLower(TrimSpace(m.SHA256))) {
    return Fail("checksum mismatch: the file does not match its manifest");
  }
  auto sig = fetch(m.SigFile);
  if (!sig) return std::unexpected(Wrap(sig.error(), "fetch signature"));
  if (auto s = verifyGrimlistSig(*data, *sig); !s) return std::unexpected(s.error());

  auto records = parseGrimlistFeed(*data);
  if (!records) return std::unexpected(records.error());
  res.Entries = static_cast<int64_t>(records->size());
  if (auto s = applyGrimlist(db, *records, m, res, log); !s) return std::unexpected(s.error());
  return res;
}

std::string CurrentGrimlistVersion(store::DB& db) {
  auto v = db.QueryText("SELECT text_value FROM agg_state WHERE name = 'grimlist_version'");
  return v && *v ? **v : std::string();
}

FeedAgeText FeedAge(std::string_view generatedAt, TimePoint now) {
  auto at = ParseRFC3339(TrimSpace(generatedAt));
  if (!at) return {"of unknown age", true};
  using std::chrono::hours;
  const auto age = now - *at;
  // Rounded to the nearest hour, a half hour away from zero.
  auto h = std::chrono::duration_cast<hours>(age);
  const auto rest = age - h;
  if (rest * 2 >= hours(1)) ++h;
  if (rest * 2 <= -hours(1)) --h;
  return {DurationText(h), age > hours(48)};
}

}  // namespace qv::updater
