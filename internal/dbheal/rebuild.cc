// Salvage: a new database with the full schema, and every table copied from
// the damaged file as far as its pages can be read.
//
// Rows are copied by column name, the columns both tables have: a database
// begun at an older version has its later columns at the end, where the new
// schema has them elsewhere. The damaged file is always read NOT INDEXED, so
// a damaged index page costs nothing but the index (which the new database
// rebuilds), and a copy that fails is bisected by row id down to single rows.
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/dbheal/internal.h"
#include "internal/store/store.h"

namespace qv::dbheal {

namespace {

constexpr std::string_view kIdentity = "fleet.agent_uid";

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Column names of schema.table in declaration order; an empty list when the
// table does not exist there.
Result<std::vector<std::string>> columnsOf(store::Conn& c, std::string_view schema, const std::string& table) {
  std::vector<std::string> cols;
  auto s = c.Query(fmt::format("PRAGMA {}.table_info({})", schema, quoteIdent(table)), {},
                   std::function<void(const store::Row&)>([&](const store::Row& r) { cols.push_back(r.Text(1)); }));
  if (!s) return std::unexpected(s.error());
  return cols;
}

// The two statements that copy a row-id range and a single row id.
struct rangeCopier {
  store::Stmt range;
  store::Stmt single;

  // (carried, unreadable) for [low, high].
  std::pair<int64_t, int64_t> copy(int64_t low, int64_t high) {
    auto r = low >= high ? single.Run({low}) : range.Run({low, high});
    if (r) return {*r, 0};
    if (low >= high) return {0, 1};
    int64_t mid = low + static_cast<int64_t>((static_cast<uint64_t>(high) - static_cast<uint64_t>(low)) / 2);
    auto a = copy(low, mid);
    auto b = copy(mid + 1, high);
    return {a.first + b.first, a.second + b.second};
  }
};

}  // namespace

tableCopy copyTable(store::Conn& c, const std::string& table) {
  auto unreadable = [&](const Error& e) {
    log::Printf("WARNING: [dbheal] {} is unreadable, lost entirely: {}", table, e);
    return tableCopy{.lost = true};
  };
  auto mainCols = columnsOf(c, "main", table);
  if (!mainCols) return unreadable(mainCols.error());
  auto srcCols = columnsOf(c, "src", table);
  if (!srcCols) return unreadable(srcCols.error());
  std::vector<std::string> common;
  for (const auto& col : *mainCols) {
    for (const auto& have : *srcCols) {
      if (have == col) {
        common.push_back(quoteIdent(col));
        break;
      }
    }
  }
  // A table the damaged file never had (it was begun at an older version).
  if (common.empty()) return {};

  std::string cols = Join(common, ", ");
  std::string q = quoteIdent(table);
  std::string copyAll = fmt::format("INSERT OR IGNORE INTO main.{0} ({1}) SELECT {1} FROM src.{0} NOT INDEXED", q, cols);
  if (auto n = c.ExecChanges(copyAll); n) return {.carried = *n};

  // The bounds come from the two ends of the table's own b-tree: MIN and MAX
  // NOT INDEXED would scan every page, and with an index they may read it.
  auto low = c.QueryInt(fmt::format("SELECT rowid FROM src.{} NOT INDEXED ORDER BY rowid LIMIT 1", q));
  if (!low) return unreadable(low.error());
  auto high = c.QueryInt(fmt::format("SELECT rowid FROM src.{} NOT INDEXED ORDER BY rowid DESC LIMIT 1", q));
  if (!high) return unreadable(high.error());
  if (!*low || !*high) return {};

  auto range = c.Prepare(copyAll + " WHERE rowid BETWEEN ? AND ?");
  if (!range) return unreadable(range.error());
  // One row id is read by equality: a range scan steps on to the next row to
  // find its end, and fails when that row sits on a damaged page.
  auto single = c.Prepare(copyAll + " WHERE rowid = ?");
  if (!single) return unreadable(single.error());
  rangeCopier copier{std::move(*range), std::move(*single)};
  auto [carried, lostRows] = copier.copy(**low, **high);
  if (lostRows > 0) {
    log::Printf("WARNING: [dbheal] {}: {} row(s) carried over, {} unreadable", table, carried, lostRows);
  }
  return {.carried = carried, .unreadable = lostRows, .lost = carried == 0 && lostRows > 0};
}

Status rebuild(const std::string& damaged, const std::string& newPath, rebuilt& out) {
  out = rebuilt{};
  auto db = store::Open(newPath);
  if (!db) return FailWrap(db.error(), "create a new database");
  Status result = [&]() -> Status {
    auto lease = (*db)->Acquire();
    if (!lease) return FailWrap(lease.error(), "attach the damaged database");
    store::Conn& c = **lease;
    // Attached read-only: the damaged file is never written.
    if (auto s = c.Exec("ATTACH DATABASE ? AS src", {store::URIFor(damaged, true)}); !s) {
      return FailWrap(s.error(), "attach the damaged database");
    }
    struct detach {
      store::Conn& c;
      ~detach() { (void)c.Exec("DETACH DATABASE src"); }
    } detachAtEnd{c};

    std::vector<std::string> tables;
    auto listed = c.Query(
        "SELECT name FROM main.sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
        std::function<void(const store::Row&)>([&](const store::Row& r) { tables.push_back(r.Text(0)); }));
    if (!listed) return listed;

    for (const auto& table : tables) {
      tableCopy t = copyTable(c, table);
      out.carried += t.carried;
      out.unreadable += t.unreadable;
      if (table != "app_settings") out.carriedOutside += t.carried;
      if (t.lost) out.lost.push_back(table);
    }

    bool srcRead = false, srcHas = false;
    auto src = c.Query("SELECT value FROM src.app_settings WHERE name = ?", {kIdentity},
                       std::function<void(const store::Row&)>([&](const store::Row&) { srcHas = true; }));
    srcRead = src.has_value();
    auto mine = c.QueryText("SELECT value FROM app_settings WHERE name = ?", {kIdentity});
    if (mine && *mine && !(*mine)->empty()) {
      out.identity = true;
    } else if (srcRead && !srcHas) {
      out.identity = true;
      log::Line("INFO: [dbheal] this host was never bound to a hub, so there is no identity to carry over");
    }

    out.summary = fmt::format("{} rows carried over, {} unreadable row(s)", out.carried, out.unreadable);
    if (!out.lost.empty()) {
      std::vector<std::string> named(out.lost.begin(), out.lost.begin() + std::min<size_t>(4, out.lost.size()));
      out.summary += fmt::format(", {} table(s) lost entirely: {}", out.lost.size(), Join(named, ", "));
      if (out.lost.size() > 4) out.summary += ", …";
    }
    return {};
  }();
  (*db)->Close();
  return result;
}

}  // namespace qv::dbheal
