// The detection pass: reference time, rule evaluation, verdicts and writes.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <map>
#include <set>

#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/pass_internal.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"

namespace qv::analyzer {

namespace {

using namespace std::chrono;

// Addresses per IN (...) lookup, keeping the bound values per statement low.
constexpr size_t kChunk = 400;
// Read-only connections the rule queries of a pass share.
constexpr int kRuleReaders = 4;
// Tries to store one address's block against rows other writers keep
// inserting or removing.
constexpr int kWriteAttempts = 3;

struct existInfo {
  std::string status;
  int64_t count = 0;
  std::string source;
  // When an operator unblocked the address ("unblocked" with a readable
  // unblocked_at): only rows stamped later count against it.
  std::optional<WallTime> unblockedAt;
};

struct ruleTally {
  int hits = 0, blocked = 0, updated = 0, skipped = 0;
};

struct ruleLess {
  bool operator()(const std::string& a, const std::string& b) const { return ruleOrderLess(a, b); }
};

// The number after "R" in a rule code, or nullopt for any other code.
std::optional<int> ruleNumber(std::string_view code) {
  if (code.size() < 2 || code[0] != 'R') return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(code.data() + 1, code.data() + code.size(), n, 10);
  if (ec != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return n;
}

// A stored block from the columns status, offense_count, source and
// unblocked_at, starting at column first.
existInfo existFromRow(const store::Row& row, int first) {
  existInfo e{row.Text(first), row.Int(first + 1), row.Text(first + 2), std::nullopt};
  if (e.status == "unblocked" && !row.IsNull(first + 3)) e.unblockedAt = rules::ParseWallTime(row.TextView(first + 3));
  return e;
}

// The stored row of one address, read again after another writer stored or
// removed it; nullopt when there is none.
Result<std::optional<existInfo>> storedRow(store::DB& db, const std::string& ip) {
  std::optional<existInfo> out;
  auto st = db.Query("SELECT status, offense_count, source, unblocked_at FROM malicious_ip WHERE client_ip = ?", {ip},
                     [&](const store::Row& row) { out = existFromRow(row, 0); });
  if (!st) return std::unexpected(st.error());
  return out;
}

Error wrapf(std::string message, const Error& cause) {
  return WithIdentity(std::move(message) + ": " + cause.message(), cause);
}

// The addresses of `keys` in chunks of kChunk, each chunk handed to fn with
// its IN (...) marks and arguments.
template <typename Fn>
Status forChunks(const std::set<std::string>& keys, Fn&& fn) {
  store::Args args;
  args.reserve(kChunk);
  auto flush = [&]() -> Status {
    if (args.empty()) return {};
    auto st = fn(placeholders(args.size()), args);
    args.clear();
    return st;
  };
  for (const auto& ip : keys) {
    args.emplace_back(ip);
    if (args.size() == kChunk) {
      if (auto st = flush(); !st) return st;
    }
  }
  return flush();
}

// An operator's unblock overrules the rows it was made over: against an
// address stored as unblocked, each rule counts only the rows stamped after
// the unblock, and the address leaves a rule's hits when those rows do not
// meet it. A rule is asked again, once per unblock time, only where its rows
// reach back to the unblock; elsewhere it already counted later rows alone.
Status countAfterUnblocks(store::DB& db, const std::vector<const rules::Rule*>& order, WallTime ref,
                          const std::map<std::string, existInfo>& existing, std::vector<rules::Hits>& found) {
  for (size_t i = 0; i < order.size(); ++i) {
    const rules::Rule& r = *order[i];
    const WallTime oldest = rules::OldestCounted(r, ref);
    std::map<WallTime, std::vector<std::string>> byUnblock;
    for (const auto& [ip, count] : found[i]) {
      auto e = existing.find(ip);
      if (e != existing.end() && e->second.unblockedAt && *e->second.unblockedAt >= oldest) {
        byUnblock[*e->second.unblockedAt].push_back(ip);
      }
    }
    for (const auto& [at, ips] : byUnblock) {
      rules::Hits later;  // nothing of the window is later than ref
      if (at < ref) {
        auto h = rules::DetectRule(db, r.Code, r, ref, at);
        if (!h) return std::unexpected(wrapf(fmt::format("detect {}", r.Code), h.error()));
        later = std::move(*h);
      }
      for (const auto& ip : ips) {
        if (auto it = later.find(ip); it != later.end()) {
          found[i][ip] = it->second;
        } else {
          found[i].erase(ip);
        }
      }
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Small pieces.

std::string hitInfo::matchedRules() const {
  // std::set<std::string> already orders by bytes: R1, R10, R2.
  return Join(std::vector<std::string>(matched.begin(), matched.end()), ",");
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

bool ruleOrderLess(std::string_view a, std::string_view b) {
  const auto na = ruleNumber(a);
  const auto nb = ruleNumber(b);
  if (na && nb) return *na != *nb ? *na < *nb : a < b;
  if (na != nb) return na.has_value();  // numbered codes first
  return a < b;
}

void to_json(nlohmann::json& j, const BlockEvent& e) {
  j = nlohmann::json{{"ip", e.IP},
                     {"rule_code", e.RuleCode},
                     {"rule_name", e.RuleName},
                     {"severity", e.Severity},
                     {"offense_count", e.OffenseCount}};
}

void from_json(const nlohmann::json& j, BlockEvent& e) {
  e.IP = j.value("ip", "");
  e.RuleCode = j.value("rule_code", "");
  e.RuleName = j.value("rule_name", "");
  e.Severity = j.value("severity", "");
  e.OffenseCount = j.value("offense_count", 0);
}

// ---------------------------------------------------------------------------
// Reference time.

Result<std::optional<WallTime>> GetReferenceTime(store::DB& db) {
  static constexpr std::string_view kQueries[] = {
      "SELECT MAX(req_time) FROM access_log",
      "SELECT MAX(req_time) FROM denied_log",
      "SELECT MAX(req_time) FROM auth_fail_log",
  };
  std::optional<WallTime> latest;
  seconds latestKey{};  // the instant, for comparing texts of different forms
  for (std::string_view sql : kQueries) {
    auto v = db.QueryText(sql);
    if (!v || !*v || (*v)->empty()) continue;
    const std::string& text = **v;
    std::optional<WallTime> wall;
    seconds key{};
    if (auto w = rules::ParseWallTime(text)) {
      // Plain time text is read as UTC, so the reading is its own instant.
      wall = *w;
      key = w->time_since_epoch();
    } else if (auto t = ParseRFC3339(text); t && text.size() >= 19) {
      // RFC 3339: the clock reading written in the text, in its own offset.
      std::string digits = text.substr(0, 19);
      digits[10] = ' ';
      wall = rules::ParseWallTime(digits);
      key = duration_cast<seconds>(t->time_since_epoch());
    }
    if (!wall) continue;
    if (!latest || key > latestKey) {
      latest = wall;
      latestKey = key;
    }
  }
  if (!latest) return std::optional<WallTime>{};
  // One row stamped in the future (a clock jump, a forged syslog stamp) would
  // move every window past the present and silently stop detection.
  const WallTime now = rules::WallTimeOf(Now());
  if (*latest > now) {
    log::Printf("WARNING: newest log time {} is ahead of the clock ({}); using the current time as reference",
                rules::FormatWallTime(*latest), rules::FormatWallTime(now));
    latest = now;
  }
  return latest;
}

// ---------------------------------------------------------------------------
// The pass.

Status Run(store::DB& db, const config::Config& cfg, RunResult& out) {
  out = RunResult{};
  auto ref = GetReferenceTime(db);
  if (!ref) return std::unexpected(ref.error());
  if (!*ref) {
    log::Line("WARNING: no log data in any buffer (access / denied / auth), nothing to detect");
    return {};
  }
  return RunAt(db, cfg, **ref, out);
}

Status RunAt(store::DB& db, const config::Config& cfg, std::optional<WallTime> refOpt, RunResult& out) {
  out = RunResult{};
  if (!refOpt) return Fail("RunAt: nil reference time");
  const WallTime ref = *refOpt;
  const std::string refText = rules::FormatWallTime(ref);
  out.RefTime = refText;

  auto loaded = rules::LoadRules(db);
  if (!loaded) return std::unexpected(loaded.error());
  const std::map<std::string, rules::Rule>& ruleSet = *loaded;
  auto whitelist = rules::LoadWhitelist(db);
  if (!whitelist) return std::unexpected(whitelist.error());
  // Read from the file alone: a settings row does not override it.
  const std::vector<int> escalation = rules::ParseEscalation(cfg.Get("blocklist", "escalation_days", "7,30,180,0"));
  // The stored expiry of a block with this offence number; none when it has no end.
  auto expiryText = [&](int64_t offence) -> std::optional<std::string> {
    const auto expires =
        rules::ExpiresAtFor(static_cast<int>(std::min<int64_t>(offence, INT32_MAX)), escalation, ref);
    if (!expires) return std::nullopt;
    return rules::FormatWallTime(*expires);
  };

  // Rules are evaluated in code order R1, R2, ..., R15, so ties resolve the
  // same way on every run: among the matched rules of the highest severity the
  // lowest-numbered one decides the verdict (rule_code and its count).
  std::vector<const rules::Rule*> order;
  for (const auto& [code, rule] : ruleSet) {
    if (rule.Enabled) order.push_back(&rule);
  }
  std::sort(order.begin(), order.end(),
            [](const rules::Rule* a, const rules::Rule* b) { return ruleOrderLess(a->Code, b->Code); });

  // The rule queries only read, so with more than one processor they run
  // side by side on read-only connections of the same file (fresh
  // connections start with a cold page cache, which one processor cannot
  // make up for); their results are taken in code order.
  cpu_set_t cpus;
  const bool parallel = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  std::unique_ptr<store::DB> readers;
  if (parallel) readers = store::OpenReadOnly(db.Path(), kRuleReaders);
  store::DB& ruleDB = parallel ? *readers : db;
  // R7, R8 and R10 each read every row of their window (a day by default):
  // those of them that share a window are evaluated together in one read.
  using Together = Result<std::map<std::string, rules::Hits>>;
  std::map<int, std::vector<const rules::Rule*>> windows;
  for (const rules::Rule* r : order) {
    if (rules::DetectableTogether(r->Code)) windows[r->WindowMinutes].push_back(r);
  }
  auto launch = [parallel](auto fn) {
    try {
      return std::async(parallel ? std::launch::async : std::launch::deferred, fn);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, fn);  // no thread to spare: run it when taken
    }
  };
  std::map<int, std::shared_future<Together>> together;
  for (const auto& [window, group] : windows) {
    if (group.size() < 2) continue;
    together[window] = launch([&ruleDB, group, ref]() -> Together { return rules::DetectTogether(ruleDB, group, ref); })
                           .share();
  }
  struct pending {
    std::future<Result<rules::Hits>> alone;
    std::shared_future<Together> joint;
  };
  std::vector<pending> queries;
  for (const rules::Rule* r : order) {
    if (rules::DetectableTogether(r->Code) && together.contains(r->WindowMinutes)) {
      queries.push_back({{}, together.at(r->WindowMinutes)});
      continue;
    }
    queries.push_back({launch([&ruleDB, r, ref] { return rules::DetectRule(ruleDB, r->Code, *r, ref); }), {}});
  }
  auto take = [&](size_t i) -> Result<rules::Hits> {
    if (queries[i].alone.valid()) return queries[i].alone.get();
    const Together& joint = queries[i].joint.get();
    if (!joint) return std::unexpected(joint.error());
    auto it = joint->find(order[i]->Code);
    return it == joint->end() ? rules::Hits{} : it->second;
  };

  std::vector<rules::Hits> found;  // by rule, in code order
  std::set<std::string> matchedIPs;
  for (size_t i = 0; i < order.size(); ++i) {
    auto f = take(i);
    if (!f) return std::unexpected(wrapf(fmt::format("detect {}", order[i]->Code), f.error()));
    for (const auto& [ip, count] : *f) matchedIPs.insert(ip);
    found.push_back(std::move(*f));
  }

  // Stored blocks of the matched addresses (one row per address at most),
  // read once before any write.
  std::map<std::string, existInfo> existing;
  auto st = forChunks(matchedIPs, [&](const std::string& marks, const store::Args& args) {
    return db.Query(
        "SELECT client_ip, status, offense_count, source, unblocked_at FROM malicious_ip WHERE client_ip IN (" +
            marks + ")",
        args, [&](const store::Row& row) { existing[row.Text(0)] = existFromRow(row, 1); });
  });
  if (!st) return st;
  st = countAfterUnblocks(ruleDB, order, ref, existing, found);
  if (!st) return st;

  std::map<std::string, hitInfo> hits;  // by address; also the processing order
  std::map<std::string, ruleTally, ruleLess> tallies;
  for (size_t i = 0; i < order.size(); ++i) {
    const rules::Rule* r = order[i];
    if (!found[i].empty()) tallies[r->Code].hits = static_cast<int>(found[i].size());
    for (const auto& [ip, count] : found[i]) {
      auto [it, inserted] = hits.try_emplace(ip);
      hitInfo& h = it->second;
      if (inserted) {
        h.severity = r->Severity;
        h.ruleCode = r->Code;
        h.window = r->WindowMinutes;
        h.hitCount = count;
        h.matched.insert(r->Code);
        continue;
      }
      h.matched.insert(r->Code);
      h.severity = rules::WorseSeverity(h.severity, r->Severity);
      const rules::Rule& deciding = ruleSet.at(h.ruleCode);
      if (rules::SeverityRank(ToLower(r->Severity)) > rules::SeverityRank(ToLower(deciding.Severity))) {
        h.ruleCode = r->Code;
        h.hitCount = count;
      }
      h.window = std::max(h.window, static_cast<int>(r->WindowMinutes));
    }
  }

  std::map<std::string, std::string> category;
  st = forChunks(matchedIPs, [&](const std::string& marks, const store::Args& args) {
    return db.Query("SELECT client_ip, category FROM ip_profile WHERE client_ip IN (" + marks + ")", args,
                    [&](const store::Row& row) { category[row.Text(0)] = row.Text(1); });
  });
  if (!st) return st;
  if (g_beforeWrites) g_beforeWrites();

  for (const auto& [ip, h] : hits) {
    const rules::Rule& r = ruleSet.at(h.ruleCode);
    ruleTally& tally = tallies[r.Code];

    if (rules::IsWhitelisted(ip, *whitelist)) {
      ++out.WhitelistSkipped;
      ++tally.skipped;
      continue;
    }
    // Known friendly visitors need a multiple of the rule's bar.
    int64_t multiplier = 1;
    if (auto c = category.find(ip); c != category.end()) {
      if (c->second == "app_client" || c->second == "fixed_user") {
        multiplier = h.severity == "high" ? 2 : 5;
      } else if (c->second == "robot_good") {
        multiplier = 10;
      }
    }
    if (h.hitCount < multiplier * int64_t{rules::matchThreshold(r)}) {
      ++out.WhitelistSkipped;
      ++tally.skipped;
      continue;
    }

    auto stored = existing.find(ip);
    // After an unblock the evidence is what came later, as the counts were.
    const std::optional<WallTime> after = stored != existing.end() ? stored->second.unblockedAt : std::nullopt;
    Result<std::string> evidence = r.Code == "R14"   ? FetchDeniedEvidence(db, ip, ref, h.window, after)
                                   : r.Code == "R15" ? FetchAuthEvidence(db, ip, ref, h.window, after)
                                                     : FetchEvidence(db, ip, ref, h.window, after);
    if (!evidence) return std::unexpected(wrapf(fmt::format("fetch evidence {}", ip), evidence.error()));
    auto sources = FetchEvidenceSources(db, ip, r.Code, ref, h.window, after);
    if (!sources) return std::unexpected(wrapf(fmt::format("fetch evidence sources {}", ip), sources.error()));
    const std::string matched = h.matchedRules();

    // The stored row as read before the writes. Another writer (a manual
    // block, the fleet, a pass that could not take its turn) may store or
    // remove the address's row meanwhile: a write that finds no row to update
    // or one already inserted reads it again and is made against what it
    // finds, as if that writer had come first. A row only changed meanwhile
    // is still handled by the status read before.
    std::optional<existInfo> row;
    if (stored != existing.end()) row = stored->second;
    bool written = false;
    for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
      if (attempt > 0) {
        auto now = storedRow(db, ip);
        if (!now) return std::unexpected(now.error());
        row = std::move(*now);
      }
      if (row && row->status == "blocked") {
        // A row that already holds these values is left as it is: a pass
        // that finds nothing new writes nothing. Whether the row is still
        // there is asked only when the update changed nothing.
        const store::Args values{r.Code, h.severity, *evidence, refText, MergeSources(row->source, *sources),
                                 matched, ip};
        auto n = db.ExecChanges(
            "UPDATE malicious_ip SET rule_code = ?1, severity = ?2, evidence = ?3, detected_at = ?4, source = ?5, "
            "matched_rules = ?6 WHERE client_ip = ?7 AND NOT (rule_code IS ?1 AND severity IS ?2 AND evidence IS "
            "?3 AND detected_at IS ?4 AND source IS ?5 AND matched_rules IS ?6)",
            values);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          auto same = db.QueryInt("SELECT 1 FROM malicious_ip WHERE client_ip = ?", {ip});
          if (!same) return std::unexpected(same.error());
          if (!*same) continue;
        }
        ++out.Updated;
        ++tally.updated;
      } else if (row) {
        const int64_t offence = row->count + 1;
        const auto expiresText = expiryText(offence);
        auto n = db.ExecChanges(
            "UPDATE malicious_ip SET rule_code = ?, severity = ?, evidence = ?, status = 'blocked', "
            "offense_count = ?, detected_at = ?, blocked_at = ?, expires_at = ?, source = ?, matched_rules = ? "
            "WHERE client_ip = ?",
            {r.Code, h.severity, *evidence, offence, refText, refText, expiresText,
             MergeSources(row->source, *sources), matched, ip});
        if (!n) return std::unexpected(n.error());
        if (*n == 0) continue;
        ++out.Reoffense;
        ++tally.blocked;
        out.Events.push_back(
            {ip, r.Code, r.Name, h.severity, static_cast<int32_t>(std::min<int64_t>(offence, INT32_MAX))});
      } else {
        const auto expiresText = expiryText(1);
        auto n = db.ExecChanges(
            "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, "
            "detected_at, blocked_at, expires_at, source, matched_rules) VALUES (?, ?, ?, ?, 'blocked', 1, ?, ?, "
            "?, ?, ?) ON CONFLICT(client_ip) DO NOTHING",
            {ip, r.Code, h.severity, *evidence, refText, refText, expiresText, *sources, matched});
        if (!n) return std::unexpected(n.error());
        if (*n == 0) continue;
        ++out.New;
        ++tally.blocked;
        out.Events.push_back({ip, r.Code, r.Name, h.severity, 1});
      }
      written = true;
    }
    if (!written) return Failf("store the block of {}: its row kept changing under other writers", ip);
  }

  for (const auto& [code, t] : tallies) {
    if (t.hits == 0 && t.blocked == 0 && t.updated == 0 && t.skipped == 0) continue;
    // A pass at a reference time whose hits for the rule are already logged
    // (no new log rows since) and that blocked nothing for it repeats the
    // earlier pass: its hits are not logged, and summed, twice.
    auto ins = db.Exec(
        "INSERT INTO rule_hit_log (rule_code, pass_time, hits, blocked, updated, skipped) SELECT ?1, ?2, ?3, ?4, ?5, "
        "?6 WHERE ?4 > 0 OR NOT EXISTS (SELECT 1 FROM rule_hit_log WHERE rule_code = ?1 AND pass_time = ?2 AND "
        "hits = ?3)",
        {code, refText, t.hits, t.blocked, t.updated, t.skipped});
    if (!ins) log::Printf("WARNING: rule_hit_log insert failed for {}: {}", code, ins.error().message());
  }

  // The window counts are only a head start for the next pass: one that
  // cannot be kept costs that pass a read of its window, no result.
  if (auto kept = rules::SaveWindowCounts(db); !kept) {
    log::Printf("WARNING: keeping the window counts failed: {}", kept.error().message());
  }

  log::Printf("INFO detect run done: ref={} new={} reoffense={} updated={} whitelisted_skipped={}", out.RefTime,
              out.New, out.Reoffense, out.Updated, out.WhitelistSkipped);
  return {};
}

}  // namespace qv::analyzer
