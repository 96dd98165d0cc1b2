// The schema text, applied whole on every writable, migrating open. Every
// statement is idempotent; an existing table is never altered here (later
// columns come from the migration steps).
#include "internal/store/store.h"

namespace qv::store {

namespace {

// The columns and key of app_error_path, shared with the migration that
// rebuilds an older form of the table.
constexpr const char kAppErrorPathColumns[] = R"SQL(
  vhost TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  clients INTEGER NOT NULL DEFAULT 0,
  ips TEXT NOT NULL DEFAULT '',
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  notified_at TEXT,
  PRIMARY KEY (vhost, path)
)SQL";

// Everything that comes before app_error_path. A column added to a table here reaches new
// databases only, because IF NOT EXISTS skips a table that is present; older files need a
// migration step giving the same name, type and default. An index on such a column fails if it
// runs before that step. The default qv_now() is not an SQLite built-in, so the connection must
// register it before a row relies on it. Times are stored as text, so the time indexes give the
// right order only for a format that sorts as text, such as '2023-01-01 10:00:00'.
constexpr const char kSchemaHead[] = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER NOT NULL,
  applied_at TEXT NOT NULL DEFAULT (qv_now())
);

CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  last_login_at TEXT,
  last_login_ip TEXT,
  created_at TEXT NOT NULL DEFAULT (qv_now())
);

CREATE TABLE IF NOT EXISTS log_files (
  id INTEGER PRIMARY KEY,
  inode INTEGER NOT NULL UNIQUE,
  file_path TEXT NOT NULL,
  read_offset INTEGER NOT NULL DEFAULT 0,
  last_parsed_at TEXT,
  file_birth INTEGER NOT NULL DEFAULT 0,
  head_len INTEGER NOT NULL DEFAULT 0,
  head_digest TEXT NOT NULL DEFAULT '',
  missing_since TEXT
);

CREATE TABLE IF NOT EXISTS access_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  vhost TEXT NOT NULL DEFAULT 'default',
  client_ip TEXT NOT NULL,
  req_time TEXT NOT NULL,
  method TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  path_norm TEXT NOT NULL DEFAULT '',
  query_string TEXT NOT NULL DEFAULT '',
  protocol TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL,
  bytes_sent INTEGER NOT NULL DEFAULT 0,
  referer TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_access_req_time ON access_log (req_time);
CREATE INDEX IF NOT EXISTS idx_access_ip_time ON access_log (client_ip, req_time);
CREATE INDEX IF NOT EXISTS idx_access_vhost_time ON access_log (vhost, req_time);
CREATE INDEX IF NOT EXISTS idx_access_status ON access_log (status);

CREATE TABLE IF NOT EXISTS denied_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  vhost TEXT NOT NULL DEFAULT 'default',
  client_ip TEXT NOT NULL,
  req_time TEXT NOT NULL,
  module TEXT NOT NULL DEFAULT '',
  err_code TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_denied_ip_time ON denied_log (client_ip, req_time);
CREATE INDEX IF NOT EXISTS idx_denied_time ON denied_log (req_time);

CREATE TABLE IF NOT EXISTS auth_fail_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_ip TEXT NOT NULL,
  req_time TEXT NOT NULL,
  user TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_authfail_ip_time ON auth_fail_log (client_ip, req_time);
CREATE INDEX IF NOT EXISTS idx_authfail_time ON auth_fail_log (req_time);

)SQL";

// Begins with an index on app_error_path, so it must follow that table. Seed rows use INSERT OR
// IGNORE against a unique column: an edited rule survives each open, while a deleted one returns.
// A changed factory value therefore reaches new databases only, and existing rows need a retune
// step, as when R15 went from 10/10 to 20/1440. CHECK lists likewise bind only tables created with
// them, and SQLite has no simple ALTER to widen one. The partial index on notify_log helps only
// queries that state ok = 0 themselves.
constexpr const char kSchemaTail[] = R"SQL(CREATE INDEX IF NOT EXISTS idx_app_error_seen ON app_error_path (last_seen);

CREATE TABLE IF NOT EXISTS ip_profile (
  id INTEGER PRIMARY KEY,
  client_ip TEXT NOT NULL UNIQUE,
  category TEXT NOT NULL DEFAULT 'unknown'
    CHECK (category IN ('robot_good','robot_bad','ad_crawler','fixed_user','attacker','app_client','unknown')),
  rdns TEXT NOT NULL DEFAULT '',
  country TEXT NOT NULL DEFAULT '',
  city TEXT NOT NULL DEFAULT '',
  latitude REAL NOT NULL DEFAULT 0,
  longitude REAL NOT NULL DEFAULT 0,
  ua_sample TEXT NOT NULL DEFAULT '',
  sources TEXT NOT NULL DEFAULT 'web',
  total_requests INTEGER NOT NULL DEFAULT 0,
  first_seen TEXT,
  last_seen TEXT,
  updated_at TEXT NOT NULL DEFAULT (qv_now())
);
CREATE INDEX IF NOT EXISTS idx_profile_category ON ip_profile (category);

CREATE TABLE IF NOT EXISTS malicious_ip (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_ip TEXT NOT NULL UNIQUE,
  rule_code TEXT NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('high','medium','low')),
  evidence TEXT,
  status TEXT NOT NULL DEFAULT 'blocked' CHECK (status IN ('blocked','unblocked','expired')),
  offense_count INTEGER NOT NULL DEFAULT 1,
  detected_at TEXT NOT NULL,
  blocked_at TEXT,
  expires_at TEXT,
  unblocked_at TEXT,
  unblocked_by TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  matched_rules TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT '',
  unblocked_offense_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_malicious_status_expires ON malicious_ip (status, expires_at);

CREATE TABLE IF NOT EXISTS grimlist (
  ip TEXT NOT NULL PRIMARY KEY,
  first_seen TEXT,
  last_seen TEXT,
  hit_count INTEGER,
  agent_count INTEGER,
  category TEXT NOT NULL DEFAULT '',
  confidence TEXT NOT NULL DEFAULT 'low' CHECK (confidence IN ('high','medium','low')),
  severity TEXT NOT NULL DEFAULT 'medium',
  expires_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_grimlist_expires ON grimlist (expires_at);

CREATE TABLE IF NOT EXISTS vhost_source (
  vhost TEXT NOT NULL,
  source TEXT NOT NULL,
  first_seen TEXT NOT NULL DEFAULT (qv_now()),
  last_seen TEXT NOT NULL DEFAULT (qv_now()),
  PRIMARY KEY (vhost, source)
);
CREATE INDEX IF NOT EXISTS idx_vhost_source_src ON vhost_source (source);

CREATE TABLE IF NOT EXISTS whitelist_ip (
  id INTEGER PRIMARY KEY,
  ip_cidr TEXT NOT NULL UNIQUE,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (qv_now())
);
INSERT OR IGNORE INTO whitelist_ip (ip_cidr, note) VALUES ('127.0.0.1', 'localhost');
INSERT OR IGNORE INTO whitelist_ip (ip_cidr, note) VALUES ('192.168.0.0/16', 'LAN');

CREATE TABLE IF NOT EXISTS detect_rules (
  id INTEGER PRIMARY KEY,
  rule_code TEXT NOT NULL UNIQUE,
  rule_name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  threshold INTEGER NOT NULL,
  window_minutes INTEGER NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('high','medium','low')),
  params TEXT,
  updated_at TEXT NOT NULL DEFAULT (qv_now()),
  user_modified INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO detect_rules (rule_code, rule_name, enabled, threshold, window_minutes, severity, params) VALUES
  ('R1', '掃描行為（404/403 大量嘗試）', 1, 30, 10, 'medium', NULL),
  ('R2', '敏感路徑探測', 1, 1, 10, 'medium', NULL),
  ('R3', '攻擊工具 User-Agent', 1, 1, 10, 'high', NULL),
  ('R4', '高頻請求', 1, 300, 1, 'low', NULL),
  ('R5', '注入特徵（SQLi/XSS）', 1, 1, 1, 'high', NULL),
  ('R6', '登入暴力破解', 1, 20, 10, 'high', NULL),
  ('R7', '持續掃描（日累計 403/404）', 1, 500, 1440, 'medium', NULL),
  ('R8', '亂試不存在頁面（多路徑掃描）', 1, 15, 1440, 'medium', NULL),
  ('R9', '驗證端點暴力破解（VPN/後台）', 1, 10, 60, 'high', NULL),
  ('R10', '機密檔掃描（.env/config/金鑰）', 1, 1, 1440, 'high', NULL),
  ('R11', '多網站虛擬主機掃描', 1, 5, 10, 'medium',
   '{"exclude_ua": ["googlebot", "bingbot", "applebot", "yandexbot", "duckduckbot", "baiduspider"]}'),
  ('R12', '探測管理與資料庫網站', 1, 2, 10, 'high',
   '{"admin_vhosts":["phpmyadmin","brinmoretdb","mantis","fenmarch","quorvane"],"exclude_ua":["googlebot","bingbot","applebot","yandexbot","duckduckbot","baiduspider"]}'),
  ('R13', '未授權存取管理或資料庫站台', 1, 5, 10, 'high',
   '{"admin_vhosts":["phpmyadmin","brinmoretdb","mantis","fenmarch","quorvane"],"exclude_paths":["/.well-known/acme-challenge/","/robots.txt","/favicon.ico"],"exclude_ua":["googlebot","bingbot","applebot","yandexbot","duckduckbot","baiduspider"]}'),
  ('R14', '伺服器拒絕存取（error log denied）', 1, 5, 10, 'medium', NULL),
  ('R15', 'SSH 暴力破解（auth log）', 1, 20, 1440, 'high', NULL);

CREATE TABLE IF NOT EXISTS stats_hourly (
  id INTEGER PRIMARY KEY,
  vhost TEXT NOT NULL,
  stat_hour TEXT NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  unique_ips INTEGER NOT NULL DEFAULT 0,
  bytes_sent INTEGER NOT NULL DEFAULT 0,
  err_4xx INTEGER NOT NULL DEFAULT 0,
  err_5xx INTEGER NOT NULL DEFAULT 0,
  UNIQUE (vhost, stat_hour)
);

CREATE TABLE IF NOT EXISTS stats_page_daily (
  id INTEGER PRIMARY KEY,
  vhost TEXT NOT NULL,
  path TEXT NOT NULL,
  stat_date TEXT NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0,
  unique_ips INTEGER NOT NULL DEFAULT 0,
  UNIQUE (vhost, path, stat_date)
);
CREATE INDEX IF NOT EXISTS idx_page_daily_date ON stats_page_daily (stat_date);

CREATE TABLE IF NOT EXISTS stats_vhost_daily (
  id INTEGER PRIMARY KEY,
  vhost TEXT NOT NULL,
  stat_date TEXT NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  attacker_hits INTEGER NOT NULL DEFAULT 0,
  robot_hits INTEGER NOT NULL DEFAULT 0,
  fixed_hits INTEGER NOT NULL DEFAULT 0,
  app_hits INTEGER NOT NULL DEFAULT 0,
  unique_ips INTEGER NOT NULL DEFAULT 0,
  attacker_ips INTEGER NOT NULL DEFAULT 0,
  robot_ips INTEGER NOT NULL DEFAULT 0,
  fixed_ips INTEGER NOT NULL DEFAULT 0,
  app_ips INTEGER NOT NULL DEFAULT 0,
  UNIQUE (vhost, stat_date)
);
CREATE INDEX IF NOT EXISTS idx_vhost_daily_date ON stats_vhost_daily (stat_date);

CREATE TABLE IF NOT EXISTS rule_hit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_code TEXT NOT NULL,
  pass_time TEXT NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0,
  blocked INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_rule_hit_code_time ON rule_hit_log (rule_code, pass_time);
CREATE INDEX IF NOT EXISTS idx_rule_hit_time_sums ON rule_hit_log (pass_time, rule_code, hits, blocked);

CREATE TABLE IF NOT EXISTS agg_state (
  name TEXT PRIMARY KEY,
  int_value INTEGER NOT NULL DEFAULT 0,
  text_value TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (qv_now())
);
INSERT OR IGNORE INTO agg_state (name, int_value) VALUES ('ip_profile_last_id', 0);
INSERT OR IGNORE INTO agg_state (name, int_value) VALUES ('stats_vhost_daily_last_id', 0);

CREATE TABLE IF NOT EXISTS ip_daily_stats (
  id INTEGER PRIMARY KEY,
  stat_date TEXT NOT NULL,
  client_ip TEXT NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  err_403_404 INTEGER NOT NULL DEFAULT 0,
  err_404_paths INTEGER NOT NULL DEFAULT 0,
  UNIQUE (stat_date, client_ip)
);
CREATE INDEX IF NOT EXISTS idx_ip_daily_date ON ip_daily_stats (stat_date);

CREATE TABLE IF NOT EXISTS attack_path_seen (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  client_ip TEXT NOT NULL,
  first_seen TEXT NOT NULL DEFAULT (qv_now()),
  UNIQUE (path, client_ip)
);
CREATE INDEX IF NOT EXISTS idx_attack_path ON attack_path_seen (path);

CREATE TABLE IF NOT EXISTS app_settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (qv_now())
);

CREATE TABLE IF NOT EXISTS job_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_type TEXT NOT NULL,
  payload TEXT,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','running','done','failed')),
  requested_by TEXT NOT NULL DEFAULT '',
  result TEXT,
  created_at TEXT NOT NULL DEFAULT (qv_now()),
  started_at TEXT,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_job_status ON job_queue (status);

CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER,
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  detail TEXT,
  client_ip TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (qv_now())
);
CREATE INDEX IF NOT EXISTS idx_audit_created ON audit_log (created_at);

CREATE TABLE IF NOT EXISTS notify_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL DEFAULT (qv_now()),
  kind TEXT NOT NULL DEFAULT '',
  channel TEXT NOT NULL DEFAULT '',
  target TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  ok INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_notify_log_created ON notify_log (created_at);
-- The failed sends alone, newest first: the history page's "failed only"
-- view counts and pages them without reading every notice.
CREATE INDEX IF NOT EXISTS idx_notify_log_failed ON notify_log (created_at) WHERE ok = 0;

CREATE TABLE IF NOT EXISTS blocker_unenforced (
  target TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'add',
  covers INTEGER NOT NULL DEFAULT 1,
  stage TEXT NOT NULL DEFAULT '',
  err TEXT NOT NULL DEFAULT '',
  class TEXT NOT NULL DEFAULT '',
  backend TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT '',
  first_seen_at TEXT NOT NULL DEFAULT (qv_now()),
  last_seen_at TEXT NOT NULL DEFAULT (qv_now()),
  PRIMARY KEY (target, direction)
);

CREATE TABLE IF NOT EXISTS resource_sample (
  captured_at TEXT NOT NULL DEFAULT (qv_now()),
  cpu_pct REAL,
  mem_pct REAL,
  disk_pct REAL
);
CREATE INDEX IF NOT EXISTS idx_resource_sample_at ON resource_sample (captured_at);

CREATE TABLE IF NOT EXISTS ip_vhost_seen (
  client_ip TEXT NOT NULL,
  vhost TEXT NOT NULL,
  PRIMARY KEY (client_ip, vhost)
) WITHOUT ROWID;

-- The dashboard's latest blocks.
CREATE INDEX IF NOT EXISTS idx_malicious_status_detected ON malicious_ip (status, detected_at);

CREATE TABLE IF NOT EXISTS source_site_daily (
  stat_date TEXT NOT NULL,
  source TEXT NOT NULL,
  vhost TEXT NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  unique_ips INTEGER NOT NULL DEFAULT 0,
  err_4xx INTEGER NOT NULL DEFAULT 0,
  err_5xx INTEGER NOT NULL DEFAULT 0,
  err_500 INTEGER NOT NULL DEFAULT 0,
  err_502 INTEGER NOT NULL DEFAULT 0,
  err_503 INTEGER NOT NULL DEFAULT 0,
  bytes_sent INTEGER NOT NULL DEFAULT 0,
  last_5xx TEXT,
  PRIMARY KEY (stat_date, source, vhost)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS source_daily (
  stat_date TEXT NOT NULL,
  source TEXT NOT NULL,
  unique_ips INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (stat_date, source)
) WITHOUT ROWID;
)SQL";

}  // namespace

// The view covers a constant with static storage, so it stays valid for the whole run. It holds
// only what goes between the parentheses; the caller supplies the table name, which lets a rebuild
// create the same shape under a temporary name. The key is vhost with path, so '/api/x' on two
// sites makes two rows where a key on path alone allowed one. The NOT NULL on path matters beside
// the key, because SQLite otherwise accepts NULL in a primary key of this kind. A change here
// alters new and rebuilt tables, not one that already exists.
std::string_view AppErrorPathColumns() { return kAppErrorPathColumns; }

// Gives the complete script in the order head, app_error_path, tail. That order is needed because
// the tail opens with an index on the middle table, and an index cannot be created before its
// table. The script holds many statements, so it has to be run by something that executes a whole
// script and not just the first statement. As it is applied on every migrating open, anything
// added must be repeatable: IF NOT EXISTS for tables and indexes, OR IGNORE for seed rows.
const std::string& SchemaSQL() {
  // Built on the first call and kept, so later opens reuse it; C++ makes this initialisation
  // happen once even when several threads arrive together. The head is turned into a std::string
  // first because + cannot join two character arrays. The column list is spliced between an
  // opening and a closing parenthesis written here, so it must carry neither those nor a trailing
  // comma. Using the shared list keeps a freshly created table and a rebuilt one identical in
  // columns, defaults and key.
  static const std::string text = std::string(kSchemaHead) + "CREATE TABLE IF NOT EXISTS app_error_path (" +
                                  kAppErrorPathColumns + ");\n" + kSchemaTail;
  // Returned by reference without a copy; the static string lives until the program exits, so
  // callers may keep the reference while they run the script.
  return text;
}

}  // namespace qv::store
