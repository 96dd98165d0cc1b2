// The threat-address feed: check the hub's snapshot, prove it, and turn it
// into blocks of this host in one transaction.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "internal/base/strings.h"
#include "internal/rules/rules.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

// A block's severity: the schema keeps it to these three; any other feed
// word blocks as "medium" (the grimlist row keeps the word).
std::string_view blockSeverity(std::string_view s) {
  return s == "high" || s == "medium" || s == "low" ? s : std::string_view("medium");
}

// What the application needs of one record besides its fields, worked out
// before the transaction: nothing here depends on "now" or on the tables.
struct entry {
  uint32_t rec;                    // index into the records
  std::optional<TimePoint> ends;   // "expires_at" read as RFC 3339; none when empty or unreadable
  bool whitelisted = false;
  std::optional<std::string> blockEnds;  // the block's expires_at (grimlistExpiry), when it may become one
};

// The records by address: the indexes on addresses then grow in order, which
// keeps the writes on few pages, and the merges below walk both sides once.
std::vector<entry> prepareFeed(const std::vector<grimlist::Record>& recs, const std::vector<std::string>& wl) {
  std::vector<entry> feed(recs.size());
  for (uint32_t i = 0; i < feed.size(); ++i) {
    entry& e = feed[i];
    e.rec = i;
    const grimlist::Record& r = recs[i];
    if (!r.ExpiresAt.empty()) {
      if (auto t = ParseRFC3339(r.ExpiresAt)) e.ends = *t;
    }
    e.whitelisted = rules::IsWhitelisted(r.IP, wl);
    if (!e.whitelisted && e.ends) e.blockEnds = FormatLocal(*e.ends);
  }
  // The first eight bytes of each address as a number decide most
  // comparisons without reaching for the texts.
  std::vector<std::pair<uint64_t, uint32_t>> keys(feed.size());
  for (uint32_t i = 0; i < feed.size(); ++i) {
    unsigned char head[8] = {};
    const std::string& ip = recs[i].IP;
    std::memcpy(head, ip.data(), std::min(ip.size(), sizeof head));
    uint64_t k = 0;
    for (unsigned char b : head) k = k << 8 | b;
    keys[i] = {k, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : recs[a.second].IP < recs[b.second].IP;
  });
  std::vector<entry> ordered;
  ordered.reserve(feed.size());
  for (const auto& k : keys) ordered.push_back(std::move(feed[k.second]));
  return ordered;
}

// Finds addresses in the ordered feed (feed.size() when absent), for rows
// that mostly come in the feed's own order (stored in the order an earlier
// application wrote them): the place after the last one found is tried
// before a binary search. The feed holds each address once, so either way
// the answer is the same.
class feedFinder {
 public:
  feedFinder(const std::vector<entry>& feed, const std::vector<grimlist::Record>& recs) : feed_(feed), recs_(recs) {}
  size_t operator()(std::string_view ip) {
    if (next_ < feed_.size() && recs_[feed_[next_].rec].IP == ip) return next_++;
    auto it = std::lower_bound(feed_.begin(), feed_.end(), ip,
                               [&](const entry& e, std::string_view v) { return recs_[e.rec].IP < v; });
    if (it == feed_.end() || recs_[it->rec].IP != ip) return feed_.size();
    next_ = static_cast<size_t>(it - feed_.begin()) + 1;
    return next_ - 1;
  }

 private:
  const std::vector<entry>& feed_;
  const std::vector<grimlist::Record>& recs_;
  size_t next_ = 0;
};

// Whether the records can all be stored: every confidence one the schema
// takes (a repeated address is refused before). When not, the plain rewrite
// runs so that the database itself refuses the snapshot, in its own words.
bool storable(const std::vector<grimlist::Record>& recs, const std::vector<entry>& feed) {
  for (const entry& e : feed) {
    const grimlist::Record& r = recs[e.rec];
    if (r.Confidence != "high" && r.Confidence != "medium" && r.Confidence != "low") return false;
  }
  return true;
}

// A table's own indexes (those made by CREATE INDEX; a UNIQUE or PRIMARY
// KEY constraint's stays) set aside for a large write inside the caller's
// transaction, then made again from their stored definitions. A build
// sorts the whole table once per index, so it beats the inserts only when
// the write adds several times what the table holds (a first snapshot on a
// fresh host). Anything failing rolls back with the transaction, indexes
// included.
class indexesAside {
 public:
  // Whether to set them aside before adding `adding` rows to a table of
  // `holding` rows.
  static bool Worth(size_t adding, size_t holding) { return adding > 0 && adding >= 4 * holding; }

  Status SetAside(store::Conn& c, std::string_view table) {
    auto q = c.Query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
                     {table}, [&](const store::Row& row) { defs_.emplace_back(row.Text(0), row.Text(1)); });
    if (!q) return q;
    for (const auto& [name, sql] : defs_) {
      std::string quoted = "\"";
      for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      if (auto s = c.Exec("DROP INDEX " + quoted + "\""); !s) return s;
    }
    return {};
  }

  Status Restore(store::Conn& c) {
    for (const auto& [name, sql] : defs_) {
      if (auto s = c.Exec(sql); !s) return s;
    }
    defs_.clear();
    return {};
  }

 private:
  std::vector<std::pair<std::string, std::string>> defs_;
};

// Records (by their position in the ordered feed) as the rows of one insert
// into grimlist.
class feedRows : public store::RowSource {
 public:
  feedRows(const std::vector<grimlist::Record>& recs, const std::vector<entry>& feed, const std::vector<uint32_t>& which)
      : recs_(recs), feed_(feed), which_(which) {}
  size_t Rows() const override { return which_.size(); }
  void Column(size_t row, int col, store::Cell& out) const override {
    const grimlist::Record& r = recs_[feed_[which_[row]].rec];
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
  const std::vector<entry>& feed_;
  const std::vector<uint32_t>& which_;
};

constexpr std::string_view kGrimlistColumns =
    "ip, first_seen, last_seen, hit_count, agent_count, category, confidence, severity, expires_at";

Status insertFeedRows(store::Conn& c, const feedRows& rows) {
  if (rows.Rows() == 0) return {};
  auto ins = c.Prepare(fmt::format("INSERT INTO grimlist ({}) SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8 FROM qv_rows(?)",
                                   kGrimlistColumns));
  if (!ins) return std::unexpected(ins.error());
  ins->Reset();
  ins->BindRows(1, &rows);
  return ins->Exec();
}

// Whether a stored grimlist row (columns as kGrimlistColumns) holds exactly
// what inserting the record would write: the same values of the same types.
bool sameRow(const store::Row& row, const grimlist::Record& r) {
  auto text = [&](int col, const std::string& v) { return row.Type(col) == SQLITE_TEXT && row.TextView(col) == v; };
  auto count = [&](int col, const std::optional<int32_t>& v) {
    return v ? row.Type(col) == SQLITE_INTEGER && row.Int(col) == *v : row.Type(col) == SQLITE_NULL;
  };
  return text(1, r.FirstSeen) && text(2, r.LastSeen) && count(3, r.HitCount) && count(4, r.AgentCount) &&
         text(5, r.Category) && text(6, r.Confidence) && text(7, r.Severity) && text(8, r.ExpiresAt);
}

// Makes grimlist hold exactly one row per record, as given: rows that already
// say what their record says stay untouched, the others are updated, removed
// or added, so a snapshot that changed a tenth of its records writes a tenth.
Status storeFeed(store::Conn& c, const std::vector<grimlist::Record>& recs, const std::vector<entry>& feed) {
  std::vector<uint32_t> added;
  if (!storable(recs, feed)) {
    // Refused by the database below; nothing of it is kept.
    if (auto s = c.Exec("DELETE FROM grimlist"); !s) return s;
    added.resize(feed.size());
    for (uint32_t i = 0; i < added.size(); ++i) added[i] = i;
    return insertFeedRows(c, feedRows(recs, feed, added));
  }
  // Rows are read in storage order and found in the ordered feed.
  std::vector<int64_t> gone;                        // rowids
  std::vector<std::pair<uint32_t, int64_t>> changed;  // record, rowid
  std::vector<char> seen(feed.size(), 0);
  size_t stored = 0;
  feedFinder find(feed, recs);
  auto q = c.Query(fmt::format("SELECT {}, rowid FROM grimlist", kGrimlistColumns), {}, [&](const store::Row& row) {
    ++stored;
    if (row.Type(0) == SQLITE_TEXT) {
      const std::string_view ip = row.TextView(0);
      if (const size_t i = find(ip); i < feed.size()) {
        seen[i] = 1;
        if (!sameRow(row, recs[feed[i].rec])) changed.emplace_back(static_cast<uint32_t>(i), row.Int(9));
        return;
      }
    }
    gone.push_back(row.Int(9));
  });
  if (!q) return q;
  for (uint32_t i = 0; i < feed.size(); ++i) {
    if (!seen[i]) added.push_back(i);
  }

  if (!gone.empty()) {
    auto del = c.Prepare("DELETE FROM grimlist WHERE rowid = ?");
    if (!del) return std::unexpected(del.error());
    for (int64_t id : gone) {
      del->Reset();
      del->BindInt(1, id);
      if (auto s = del->Exec(); !s) return s;
    }
  }
  if (!changed.empty()) {
    auto up = c.Prepare(
        "UPDATE grimlist SET first_seen = ?2, last_seen = ?3, hit_count = ?4, agent_count = ?5, category = ?6, "
        "confidence = ?7, severity = ?8, expires_at = ?9 WHERE rowid = ?1");
    if (!up) return std::unexpected(up.error());
    for (const auto& [i, rowid] : changed) {
      const grimlist::Record& r = recs[feed[i].rec];
      auto n = up->Run({rowid, r.FirstSeen, r.LastSeen, r.HitCount, r.AgentCount, r.Category, r.Confidence,
                        r.Severity, r.ExpiresAt});
      if (!n) return std::unexpected(n.error());
    }
  }
  indexesAside aside;
  if (indexesAside::Worth(added.size(), stored - gone.size())) {
    if (auto s = aside.SetAside(c, "grimlist"); !s) return s;
  }
  if (auto s = insertFeedRows(c, feedRows(recs, feed, added)); !s) return s;
  return aside.Restore(c);
}

// The blocks the feed adds, as the rows of one insert: address, severity,
// evidence, expiry (NULL: no end of its own).
class blockRows : public store::RowSource {
 public:
  blockRows(const std::vector<grimlist::Record>& recs, const std::vector<entry>& feed,
            const std::vector<uint32_t>& which)
      : recs_(recs), feed_(feed), which_(which) {}
  size_t Rows() const override { return which_.size(); }
  void Column(size_t row, int col, store::Cell& out) const override {
    const entry& e = feed_[which_[row]];
    const grimlist::Record& r = recs_[e.rec];
    switch (col) {
      case 0: return out.Text(r.IP);
      case 1: return out.Text(blockSeverity(r.Severity));
      case 2: return out.TextCopy(fmt::format("threat address database: {}, confidence {}", r.Category, r.Confidence));
      case 3:
        if (e.blockEnds) out.Text(*e.blockEnds);
        return;
    }
  }

 private:
  const std::vector<grimlist::Record>& recs_;
  const std::vector<entry>& feed_;
  const std::vector<uint32_t>& which_;
};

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
// them apart. The unary plus keeps the planner off the status indexes: read
// through them, every block of the host is fetched in their order, while the
// origin index walks just the feed's rows in storage order.
constexpr std::string_view kFeedBlocks = "origin = 'grimlist' AND rule_code = 'GRL' AND +status = 'blocked'";
// The feed's rows that the feed itself lifted (step 7 below): an operator's
// unblock names the operator.
constexpr std::string_view kFeedLifted =
    "origin = 'grimlist' AND rule_code = 'GRL' AND +status = 'unblocked' AND unblocked_by = ''";

// The snapshots already applied, newest first: one line "<digest> <version>"
// each, in the agg_state row "grimlist_digests" beside "grimlist_version".
// A snapshot's signature covers its data only, so the signed data of an old
// snapshot could come back under a newer version number and lift the blocks
// added since; the digests recognise it.
constexpr size_t kKeptDigests = 512;

struct appliedSnapshot {
  std::string digest, version;
};

std::vector<appliedSnapshot> readDigests(std::string_view text) {
  std::vector<appliedSnapshot> out;
  for (std::string_view line : Split(text, "\n")) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0) continue;
    out.push_back({std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))});
  }
  return out;
}

constexpr std::string_view kDigestsRow = "SELECT text_value FROM agg_state WHERE name = 'grimlist_digests'";

// The applied snapshots as read on db (a DB or a Conn).
template <typename Handle>
Result<std::vector<appliedSnapshot>> appliedDigests(Handle& db) {
  auto text = db.QueryText(kDigestsRow);
  if (!text) return std::unexpected(text.error());
  return readDigests(*text ? **text : std::string());
}

// A digest as a manifest writes it, compared as text.
std::string digestText(std::string_view text) { return AsciiLower(TrimSpace(text)); }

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
  // Every count below is independent of the records' order (a repeated
  // address fails the whole application).
  const std::vector<entry> feed = prepareFeed(records, *whitelist);
  auto ipOf = [&](size_t i) -> const std::string& { return records[feed[i].rec].IP; };
  for (size_t i = 1; i < feed.size(); ++i) {
    if (ipOf(i) == ipOf(i - 1)) return Failf("feed lists the address {} twice", ipOf(i));
  }

  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  // The one "now" of this application: expiry tests and every stamp written.
  const TimePoint now = Now();
  const std::string nowText = FormatLocal(now);

  // 3, 5a: what the feed said, every record as given.
  if (auto s = storeFeed(c, records, feed); !s) return s;

  // 5b-5e: which records become blocks. Any row of an address, whatever its
  // status, keeps the feed from blocking it, except a feed block that the
  // feed itself lifted: that one is blocked again. The addresses known here
  // are walked in order beside the feed.
  std::vector<char> present(feed.size(), 0);
  std::vector<uint32_t> toBlock, toRevive;
  size_t known = 0;  // rows of malicious_ip
  {
    std::vector<std::string> lifted;
    auto l = c.Query(fmt::format("SELECT client_ip FROM malicious_ip WHERE {}", kFeedLifted), {},
                     [&](const store::Row& row) { lifted.push_back(row.Text(0)); });
    if (!l) return l;
    std::sort(lifted.begin(), lifted.end());
    std::vector<char> candidate(feed.size(), 0);
    for (size_t i = 0; i < feed.size(); ++i) {
      const bool expired = feed[i].ends && *feed[i].ends < now;
      present[i] = !expired;
      if (expired || feed[i].whitelisted) {
        ++res.Skipped;
      } else {
        candidate[i] = 1;
      }
    }
    size_t next = 0;
    auto q = c.Query("SELECT client_ip FROM malicious_ip ORDER BY client_ip", {}, [&](const store::Row& row) {
      ++known;
      if (row.Type(0) != SQLITE_TEXT) return;
      const std::string_view ip = row.TextView(0);
      while (next < feed.size() && ipOf(next) < ip) ++next;
      for (; next < feed.size() && ipOf(next) == ip; ++next) {
        if (candidate[next]) {
          candidate[next] = 0;
          if (std::binary_search(lifted.begin(), lifted.end(), ip)) {
            toRevive.push_back(static_cast<uint32_t>(next));
          } else {
            ++res.Skipped;
          }
        }
      }
    });
    if (!q) return q;
    for (uint32_t i = 0; i < feed.size(); ++i) {
      if (candidate[i]) toBlock.push_back(i);
    }
  }

  // 6: the feed blocks to lift, all read before any is changed. The blocks
  // added below are all of present addresses; of those, only one whose own
  // expiry has passed is lifted at once.
  std::vector<stale> lift;
  feedFinder find(feed, records);
  auto q = c.Query(fmt::format("SELECT client_ip, expires_at FROM malicious_ip WHERE {}", kFeedBlocks), {},
                   [&](const store::Row& row) {
                     const std::string_view ip = row.TextView(0);
                     const bool expired = storedExpired(row.IsNull(1) ? "" : row.TextView(1), nowText);
                     const size_t i = expired ? feed.size() : find(ip);
                     if (expired || i == feed.size() || !present[i]) lift.push_back({std::string(ip), expired});
                   });
  if (!q) return q;
  for (const auto* added : {&toBlock, &toRevive}) {
    for (uint32_t i : *added) {
      if (feed[i].blockEnds && storedExpired(*feed[i].blockEnds, nowText)) lift.push_back({ipOf(i), true});
    }
  }

  // 5f: the new blocks, in one statement (each address once: a repeated
  // one has already failed the grimlist insert).
  if (!toBlock.empty()) {
    indexesAside aside;
    if (indexesAside::Worth(toBlock.size(), known)) {
      if (auto s = aside.SetAside(c, "malicious_ip"); !s) return s;
    }
    auto ins = c.Prepare(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
        "blocked_at, expires_at, origin) SELECT c0, 'GRL', c1, c2, 'blocked', 1, ?2, ?2, c3, 'grimlist' "
        "FROM qv_rows(?1)");
    if (!ins) return std::unexpected(ins.error());
    blockRows rows(records, feed, toBlock);
    ins->Reset();
    ins->BindRows(1, &rows);
    ins->BindText(2, nowText);
    if (auto s = ins->Exec(); !s) return s;
    if (auto s = aside.Restore(c); !s) return s;
  }
  // The feed's own lifted blocks of listed addresses, blocked again in place
  // (their offence count and history stay).
  if (!toRevive.empty()) {
    auto up = c.Prepare(fmt::format(
        "UPDATE malicious_ip SET severity = ?, evidence = ?, status = 'blocked', detected_at = ?, blocked_at = ?, "
        "expires_at = ? WHERE client_ip = ? AND {}",
        kFeedLifted));
    if (!up) return std::unexpected(up.error());
    for (uint32_t i : toRevive) {
      const grimlist::Record& r = records[feed[i].rec];
      auto n = up->Run({blockSeverity(r.Severity),
                        fmt::format("threat address database: {}, confidence {}", r.Category, r.Confidence), nowText,
                        nowText, feed[i].blockEnds, r.IP});
      if (!n) return std::unexpected(n.error());
    }
  }
  res.Blocked = static_cast<int64_t>(toBlock.size() + toRevive.size());

  // 7: lift them, one address at a time.
  if (!lift.empty()) {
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
  // The snapshot's digest joins those applied (the newest kKeptDigests).
  if (const std::string digest = digestText(m.SHA256); digest.size() == 64) {
    auto kept = appliedDigests(c);
    if (!kept) return std::unexpected(kept.error());
    std::string text = digest + " " + Trimmed(m.Version) + "\n";
    size_t n = 1;
    for (const appliedSnapshot& a : *kept) {
      if (n == kKeptDigests) break;
      if (a.digest == digest) continue;
      text += a.digest + " " + a.version + "\n";
      ++n;
    }
    if (auto s = c.Exec("INSERT INTO agg_state (name, text_value, updated_at) VALUES ('grimlist_digests', ?, ?) "
                        "ON CONFLICT(name) DO UPDATE SET text_value = excluded.text_value, "
                        "updated_at = excluded.updated_at",
                        {text, nowText});
        !s) {
      return s;
    }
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
  const std::string digest = DigestHex(HashBytes(*data));
  if (digest != digestText(m.SHA256)) {
    // A fetch function gives at most kFeedFileMax bytes of a file: one that
    // size was most likely cut there.
    if (data->size() >= kFeedFileMax) {
      return Failf("checksum mismatch: the download was cut at the limit of {} bytes (the file is larger)",
                   kFeedFileMax);
    }
    return Fail("checksum mismatch: the file does not match its manifest");
  }
  // Signed data applied before, offered again under another version.
  auto kept = appliedDigests(db);
  if (!kept) return std::unexpected(kept.error());
  for (const appliedSnapshot& a : *kept) {
    if (a.digest == digest && a.version != Trimmed(m.Version)) {
      return Failf("feed refused: the data of v{} is offered again as v{}", a.version, m.Version);
    }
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
