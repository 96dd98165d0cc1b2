// Brings any database of this program to the current schema version: the
// schema text first, then a fixed sequence of steps, each of which probes
// whether its change is already there, so the sequence runs on every open and
// changes nothing the second time.
#include <span>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/store/store.h"

namespace qv::store {

namespace {

// Number of columns that make up the table's primary key; 0 on any error.
int primaryKeyCount(Conn& c, std::string_view table) {
  int n = 0;
  auto s = c.Query(fmt::format("PRAGMA table_info({})", table), {},
                   std::function<void(const Row&)>([&](const Row& r) {
                     // Field 5 of table_info is the column's position in the primary key, counted
                     // from 1, and 0 for a column outside it. A key on (vhost, path) gives 1 and
                     // 2, so n ends at 2.
                     if (r.Int(5) > 0) ++n;
                   }));
  return s ? n : 0;
}

// An absent row, a NULL, an empty value and a failed read all count as not set.
bool settingSet(Conn& c, std::string_view name) {
  auto v = c.QueryText("SELECT value FROM app_settings WHERE name = ?", {name});
  return v && *v && !(*v)->empty();
}

Status fail(std::string_view what, const Error& cause) { return FailWrap(cause, what); }

// Adds a column when missing; `what` names the step in the error text.
Status addColumn(Conn& c, std::string_view table, std::string_view column, std::string_view decl,
                 std::string_view what, bool* added = nullptr) {
  // Reset first, because Migrate passes the same flag to more than one step and an earlier true
  // must not trigger a later step's backfill.
  if (added) *added = false;
  // An existing column is a success with `added` left false, so a caller's backfill runs only in
  // the pass that creates the column. ColumnExists also answers false when its query fails; the
  // ALTER is then tried and reports its own error.
  if (ColumnExists(c, table, column)) return {};
  if (auto s = c.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl)); !s) {
    return fail(what, s.error());
  }
  if (added) *added = true;
  return {};
}

// A column addColumn adds.
struct Col {
  const char* table;
  const char* column;
  const char* decl;
  const char* what;
};

// Stops at the first failure. Columns that are already in place are skipped by addColumn's probe
// when the list is run again.
Status addColumns(Conn& c, std::span<const Col> cols) {
  for (const auto& col : cols) {
    if (auto s = addColumn(c, col.table, col.column, col.decl, col.what); !s) return s;
  }
  return {};
}

// Appends the paths that are missing from the rule's "paths" array and keeps the existing entries
// in order: [".git/"] with {".svn/"} becomes [".git/",".svn/"]. A missing rule, blank or NULL
// params, text that is not a JSON object, or no "paths" array leaves the row as it is and counts
// as success. Only database and encoding errors fail.
Status addRulePaths(Conn& c, std::string_view code, const std::vector<std::string>& paths) {
  std::optional<std::string> params;
  bool found = false;
  auto s = c.Query("SELECT params FROM detect_rules WHERE rule_code = ?", {code},
                   std::function<void(const Row&)>([&](const Row& r) {
                     found = true;
                     params = r.OptText(0);
                   }));
  if (!s) return fail(fmt::format("read {} params", code), s.error());
  if (!found || !params || TrimSpace(*params).empty()) return {};
  // With the last argument false, malformed JSON comes back as a discarded value instead of
  // throwing.
  auto obj = nlohmann::json::parse(*params, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return {};
  auto it = obj.find("paths");
  if (it == obj.end() || !it->is_array()) return {};
  bool changed = false;
  for (const auto& p : paths) {
    bool present = false;
    for (const auto& item : *it) {
      // The type is tested first because get<std::string>() throws on a non-string element. The
      // match is exact, so "/.svn/" does not count as ".svn/".
      if (item.is_string() && item.get<std::string>() == p) {
        present = true;
        break;
      }
    }
    if (!present) {
      // Appending after the inner loop has ended keeps its iterators valid; `it` points into obj,
      // which gains no key here, so it stays valid too.
      it->push_back(p);
      changed = true;
    }
  }
  // Without a new path the stored text is not rewritten, which would otherwise reorder its keys
  // and change its spacing on every open.
  if (!changed) return {};
  std::string text;
  // dump() throws when a string is not valid UTF-8; the catch turns that into a Status like the
  // other failures.
  try {
    text = obj.dump();  // keys in ascending order, compact
  } catch (const std::exception& e) {
    return Failf("encode {} params: {}", code, e.what());
  }
  // Sets params alone. updated_at is not assigned here, because migrateRuleUserModified later
  // reads a late updated_at as a sign that a person edited the rule.
  if (auto u = c.Exec("UPDATE detect_rules SET params = ? WHERE rule_code = ?", {text, code}); !u) {
    return fail(fmt::format("update {} params", code), u.error());
  }
  return {};
}

// Rekeys app_error_path on (vhost, path). Runs as one transaction so a failure
// half-way leaves the old table in place, and removes the leftover of an
// earlier attempt first.
Status rekeyAppErrorPath(Conn& c) {
  // SQLite cannot alter a primary key in place, so the rows are copied into a new table that takes
  // over the name. OR REPLACE lets rows that collide on the new key collapse into the last one
  // copied instead of failing. The index comes after the DROP: its name belongs to the old table
  // until then, and IF NOT EXISTS would silently skip it. The copy names ips, so that column must
  // exist beforehand.
  const std::string kRebuild = fmt::format(
      "SAVEPOINT rekey_app_error_path;\n"
      "DROP TABLE IF EXISTS app_error_path_v14;\n"
      "CREATE TABLE app_error_path_v14 ({});\n"
      "INSERT OR REPLACE INTO app_error_path_v14 (vhost, path, status, hits, clients, ips, first_seen, last_seen, "
      "notified_at)\n"
      "  SELECT vhost, path, status, hits, clients, ips, first_seen, last_seen, notified_at FROM app_error_path;\n"
      "DROP TABLE app_error_path;\n"
      "ALTER TABLE app_error_path_v14 RENAME TO app_error_path;\n"
      "CREATE INDEX IF NOT EXISTS idx_app_error_seen ON app_error_path (last_seen);\n"
      "RELEASE rekey_app_error_path;\n",
      AppErrorPathColumns());
  if (auto s = c.ExecScript(kRebuild); !s) {
    // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow to close
    // it. The result is ignored so that the caller gets the original error.
    c.ExecScript("ROLLBACK TO rekey_app_error_path; RELEASE rekey_app_error_path;");
    return fail("migrate v14 app_error_path key", s.error());
  }
  return {};
}

Status migrateRuleUserModified(Conn& c) {
  // The column's presence also stands for the inference below, so rules are marked only in the
  // pass that adds it. If schema_version has no rows, MIN gives NULL, the comparison is never true
  // and no rule is marked.
  if (ColumnExists(c, "detect_rules", "user_modified")) return {};
  if (auto s = c.Exec("ALTER TABLE detect_rules ADD COLUMN user_modified INTEGER NOT NULL DEFAULT 0"); !s) {
    return fail("migrate v18 detect_rules.user_modified", s.error());
  }
  // A rule changed after the database was first created was changed by someone.
  if (auto s = c.Exec("UPDATE detect_rules SET user_modified = 1 "
                      "WHERE updated_at > (SELECT MIN(applied_at) FROM schema_version)");
      !s) {
    return fail("migrate v18 infer user_modified", s.error());
  }
  return {};
}

}  // namespace

// Views and indexes do not count, and a failed query reads as false.
bool TableExists(Conn& c, std::string_view table) {
  auto n = c.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return n && *n && **n > 0;
}

bool ColumnExists(Conn& c, std::string_view table, std::string_view column) {
  bool found = false;
  auto s = c.Query(fmt::format("PRAGMA table_info({})", table), {},
                   std::function<void(const Row&)>([&](const Row& r) {
                     // Field 1 of table_info is the column name. The comparison is case-sensitive
                     // although SQLite's own column names are not, so callers must spell the name
                     // as the schema does.
                     if (r.TextView(1) == column) found = true;
                   }));
  return s && found;
}

// Refuses only a stored version above kSchemaVersion; an equal or older one passes. A missing
// table or a failed read passes as well, leaving later statements to report the trouble.
Status CheckNotDowngraded(Conn& c) {
  if (!TableExists(c, "schema_version")) return {};
  auto v = c.QueryInt("SELECT MAX(version) FROM schema_version");
  // MAX over an empty table still returns one row, holding NULL, hence the second test.
  if (!v || !*v) return {};
  if (**v > kSchemaVersion) {
    return std::unexpected(Error(
        fmt::format("{}: database is v{}, this build supports v{}. Upgrade quorvane again, or restore "
                    "the database backup taken before the upgrade",
                    kSchemaNewer.text, **v, kSchemaVersion),
        &kSchemaNewer));
  }
  return {};
}

// Reads only and changes nothing, unlike Migrate; it succeeds just when the highest recorded
// version equals kSchemaVersion.
Status CheckSchemaCurrent(Conn& c) {
  if (auto s = CheckNotDowngraded(c); !s) return s;
  // Stays 0 when there is no version table or it is empty, which the message words as "database
  // has no schema yet"; 25 would give "database is v25".
  int64_t have = 0;
  if (TableExists(c, "schema_version")) {
    auto v = c.QueryInt("SELECT MAX(version) FROM schema_version");
    // CheckNotDowngraded lets a failed version read pass, so it is reported here.
    if (!v) return std::unexpected(v.error());
    have = v->value_or(0);
  } else if (auto tables = c.QueryInt("SELECT COUNT(*) FROM sqlite_master"); !tables) {
    // The file is read here for the first time: a file that is no
    // database, or that cannot be read, says so now.
    return std::unexpected(tables.error());
  }
  if (have == kSchemaVersion) return {};
  const std::string found = have > 0 ? fmt::format("database is v{}", have) : std::string("database has no schema yet");
  return std::unexpected(Error(
      fmt::format("{}: {}, this build uses v{}. A command that writes (quorvane initdb, collect or analyze) or "
                  "the service brings it up to date",
                  kSchemaOlder.text, found, kSchemaVersion),
      &kSchemaOlder));
}

// The downgrade check comes before any write, and the version row is written last. A pass that
// fails midway therefore returns before recording the version, and the next one goes through the
// probes again.
Status Migrate(Conn& c) {
  if (auto s = CheckNotDowngraded(c); !s) return s;
  // Runs before the column steps because ALTER TABLE needs its table to exist. It is executed on
  // every pass, so the schema text must stay repeatable.
  if (auto s = c.ExecScript(SchemaSQL()); !s) return fail("apply schema", s.error());

  if (auto s = addColumn(c, "users", "must_change_password", "INTEGER NOT NULL DEFAULT 0",
                         "migrate v2 users.must_change_password");
      !s) {
    return s;
  }

  // The version in each label is only error text; nothing compares it. Whether a step runs depends
  // on the column probe alone. SQLite accepts a NOT NULL column on a filled table only with a
  // non-NULL default, which existing rows then take.
  const Col early[] = {
      {"stats_vhost_daily", "fixed_hits", "INTEGER NOT NULL DEFAULT 0", "migrate v4 stats_vhost_daily.fixed_hits"},
      {"stats_vhost_daily", "app_hits", "INTEGER NOT NULL DEFAULT 0", "migrate v4 stats_vhost_daily.app_hits"},
      {"stats_vhost_daily", "unique_ips", "INTEGER NOT NULL DEFAULT 0", "migrate v5 stats_vhost_daily.unique_ips"},
      {"stats_vhost_daily", "attacker_ips", "INTEGER NOT NULL DEFAULT 0", "migrate v5 stats_vhost_daily.attacker_ips"},
      {"stats_vhost_daily", "robot_ips", "INTEGER NOT NULL DEFAULT 0", "migrate v5 stats_vhost_daily.robot_ips"},
      {"stats_vhost_daily", "fixed_ips", "INTEGER NOT NULL DEFAULT 0", "migrate v5 stats_vhost_daily.fixed_ips"},
      {"stats_vhost_daily", "app_ips", "INTEGER NOT NULL DEFAULT 0", "migrate v5 stats_vhost_daily.app_ips"},
      {"ip_profile", "city", "TEXT NOT NULL DEFAULT ''", "migrate v10 ip_profile.city"},
      {"ip_profile", "latitude", "REAL NOT NULL DEFAULT 0", "migrate v10 ip_profile.latitude"},
      {"ip_profile", "longitude", "REAL NOT NULL DEFAULT 0", "migrate v10 ip_profile.longitude"},
      {"access_log", "path_norm", "TEXT NOT NULL DEFAULT ''", "migrate v11 access_log.path_norm"},
  };
  if (auto s = addColumns(c, early); !s) return s;

  if (TableExists(c, "app_error_path")) {
    // Must precede the rekey, whose copy selects ips.
    if (auto s = addColumn(c, "app_error_path", "ips", "TEXT NOT NULL DEFAULT ''", "migrate v13 app_error_path.ips");
        !s) {
      return s;
    }
    // An old single-column key counts 1 and is rebuilt; the new (vhost, path) key counts 2 and is
    // skipped from then on.
    if (primaryKeyCount(c, "app_error_path") < 2) {
      if (auto s = rekeyAppErrorPath(c); !s) return s;
    }
  }

  if (auto s = addRulePaths(c, "R2", {".svn/"}); !s) return s;
  if (auto s = addRulePaths(c, "R10", {"/.svn/wc.db", "/.svn/entries"}); !s) return s;

  for (const char* table : {"access_log", "denied_log", "auth_fail_log"}) {
    // The formatted label is a temporary that lives until this call ends, long enough for the
    // string_view parameter.
    if (auto s = addColumn(c, table, "source", "TEXT NOT NULL DEFAULT ''",
                           fmt::format("migrate v16 {}.source", table));
        !s) {
      return s;
    }
  }
  if (auto s = addColumn(c, "malicious_ip", "source", "TEXT NOT NULL DEFAULT ''", "migrate v17 malicious_ip.source");
      !s) {
    return s;
  }
  if (auto s = addColumn(c, "malicious_ip", "origin", "TEXT NOT NULL DEFAULT ''", "migrate v19 malicious_ip.origin");
      !s) {
    return s;
  }
  // Has to follow the step that adds origin, since an index cannot name a column that does not
  // exist yet.
  if (auto s = c.Exec("CREATE INDEX IF NOT EXISTS idx_malicious_origin ON malicious_ip (origin)"); !s) {
    return fail("migrate v19 malicious_ip.origin", s.error());
  }
  // The block list's first pages, newest first and by severity and time (the
  // expressions are the page's own order, word for word), and its source
  // choices; made here, once the columns of older databases are there.
  for (const char* sql : {
           "CREATE INDEX IF NOT EXISTS idx_malicious_status_blocked ON malicious_ip (status, blocked_at)",
           "CREATE INDEX IF NOT EXISTS idx_malicious_status_sevdate ON malicious_ip (status, "
           "CASE severity WHEN 'high' THEN 1 WHEN 'medium' THEN 2 WHEN 'low' THEN 3 ELSE 4 END, "
           "COALESCE(NULLIF(blocked_at,''), detected_at))",
           "CREATE INDEX IF NOT EXISTS idx_malicious_status_source ON malicious_ip (status, source)",
       }) {
    // IF NOT EXISTS compares names only. An index whose definition changes needs a new name or a
    // DROP, or existing databases keep the old one.
    if (auto s = c.Exec(sql); !s) return fail("block list indexes", s.error());
  }

  bool added = false;
  if (auto s = addColumn(c, "malicious_ip", "unblocked_offense_count", "INTEGER NOT NULL DEFAULT 0",
                         "migrate v20 malicious_ip.unblocked_offense_count", &added);
      !s) {
    return s;
  }
  // A row with offense_count 7 and a non-empty unblocked_by gets 7; the others keep 0. Repeating
  // this on later passes would overwrite the recorded count with offenses added since.
  if (added) {
    // Every exemption granted before the column existed stays in force.
    if (auto s = c.Exec("UPDATE malicious_ip SET unblocked_offense_count = offense_count WHERE unblocked_by != ''");
        !s) {
      return fail("migrate v20 seed unblocked_offense_count", s.error());
    }
  }
  if (auto s = addColumn(c, "malicious_ip", "matched_rules", "TEXT NOT NULL DEFAULT ''",
                         "migrate v23 malicious_ip.matched_rules");
      !s) {
    return s;
  }
  if (auto s = addColumn(c, "ip_profile", "sources", "TEXT NOT NULL DEFAULT 'web'", "migrate v25 ip_profile.sources");
      !s) {
    return s;
  }
  if (auto s = addColumn(c, "agg_state", "text_value", "TEXT NOT NULL DEFAULT ''", "migrate v26 agg_state.text_value",
                         &added);
      !s) {
    return s;
  }
  // An int_value of 12 becomes '1.0.12'; rows at 0 keep the empty text.
  if (added) {
    if (auto s = c.Exec("UPDATE agg_state SET text_value = '1.0.' || int_value "
                        "WHERE name IN ('rule_pack_version', 'grimlist_version') AND int_value > 0");
        !s) {
      return fail("migrate v26 seed agg_state.text_value", s.error());
    }
  }

  // Must come before the retunes below, which test user_modified.
  if (auto s = migrateRuleUserModified(c); !s) return s;

  // What tells a log file from a later one under its inode number, and since
  // when a pass has not met it. Rows from before have no mark: they are
  // forgotten as soon as a pass misses their file, as they always were.
  const Col logFiles[] = {
      {"log_files", "file_birth", "INTEGER NOT NULL DEFAULT 0", "migrate v27 log_files.file_birth"},
      {"log_files", "head_len", "INTEGER NOT NULL DEFAULT 0", "migrate v27 log_files.head_len"},
      {"log_files", "head_digest", "TEXT NOT NULL DEFAULT ''", "migrate v27 log_files.head_digest"},
      {"log_files", "missing_since", "TEXT", "migrate v27 log_files.missing_since"},
  };
  // missing_since is the one column here without NOT NULL or a default, so existing rows hold NULL
  // in it.
  if (auto s = addColumns(c, logFiles); !s) return s;

  // Retune factory defaults, only for rules nobody changed that still hold the old values.
  struct Retune {
    const char* sql;
    const char* what;
  };
  // Each WHERE demands the old values, so a second pass matches nothing. R15 needs both: 10 hits
  // in 10 minutes becomes 20 in 1440, one day, while a rule at 10 in 30 is left alone.
  const Retune retunes[] = {
      {"UPDATE detect_rules SET threshold = 20, window_minutes = 1440 "
       "WHERE rule_code = 'R15' AND user_modified = 0 AND threshold = 10 AND window_minutes = 10",
       "update rule R15 default window"},
      {"UPDATE detect_rules SET threshold = 1 WHERE rule_code = 'R2' AND user_modified = 0 AND threshold = 5",
       "update rule R2 default threshold"},
      {"UPDATE detect_rules SET threshold = 1 WHERE rule_code = 'R10' AND user_modified = 0 AND threshold = 10",
       "update rule R10 default threshold"},
  };
  for (const auto& r : retunes) {
    if (auto s = c.Exec(r.sql); !s) return fail(r.what, s.error());
  }

  // The purge has no trace in the schema to probe for, so a setting marks it as done. The mark is
  // written after the DELETE: a failure in between repeats the purge instead of skipping it.
  if (!settingSet(c, "maintenance.page_daily_purged")) {
    if (auto s = c.Exec("DELETE FROM stats_page_daily"); !s) return fail("purge stats_page_daily", s.error());
    // The upsert covers a row that exists with an empty value, which settingSet treats as unset
    // and a plain INSERT could not replace.
    if (auto s = c.Exec("INSERT INTO app_settings (name, value) VALUES (?, '1') "
                        "ON CONFLICT(name) DO UPDATE SET value = '1'",
                        {"maintenance.page_daily_purged"});
        !s) {
      return fail("mark stats_page_daily purged", s.error());
    }
  }

  auto n = c.QueryInt("SELECT COUNT(*) FROM schema_version WHERE version = ?", {kSchemaVersion});
  if (!n) return std::unexpected(n.error());
  // Adds a row only for a version not yet recorded. Rows of earlier versions stay, so MAX(version)
  // gives the current one and MIN(applied_at) still dates the oldest.
  if (!*n || **n == 0) {
    if (auto s = c.Exec("INSERT INTO schema_version (version) VALUES (?)", {kSchemaVersion}); !s) return s;
  }
  return {};
}

}  // namespace qv::store
