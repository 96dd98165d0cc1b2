// The per-source figures of the dashboard and the option lists of the
// log-source filters (package internal).
//
// Every function only reads through the handle it is given (the pages pass
// the read-only pool) and reports no error: a failed query leaves its part
// out, as the pages show it. access_log is read through the day figures that
// aggregation keeps (source_daily, source_site_daily): as of the last pass.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"

namespace qv::web {

struct PanelMetric {
  std::string Label;  // message key
  std::string Value;  // display text
  std::string Spark;  // never filled by the source panels
  bool Warn = false;
};

struct PanelTable {
  std::string Title;                          // message key
  std::vector<std::string> Head;              // message keys
  std::vector<std::vector<std::string>> Rows;  // cell texts in the order of Head
};

struct SourcePanel {
  std::string Source;  // as stored in the log tables
  std::string Label;   // display name (message key)
  std::string Date;    // "YYYY-MM-DD": the newest day of the source in the panel's table
  std::string Kind;    // "web" or "auth"
  std::vector<PanelMetric> Metric;
  std::optional<PanelTable> Table;
};

struct SourceOption {
  std::string Value;  // the source code to filter on ("-" for the unknown source)
  std::string Label;  // display name (message key)
};

// The day after a "YYYY-MM-DD" text: with the day itself, the half-open range
// of req_time texts on that day (the same rows as DATE(req_time) = day, found
// through the time index). A text that is no date gives a bound just past
// every time of it.
std::string nextDay(std::string_view day);

// Cell formats of queryTable.
enum CellFormat : int { kCellText = 0, kCellInt = 1, kCellBytes = 2 };

// The known sources first ("apache", "nginx", "sshd", "ftpd" when present),
// then the other present codes sorted by byte value; with withUnknown a last
// option "-" for rows without a source.
std::vector<SourceOption> sourceOptionList(std::set<std::string> codes, bool withUnknown);
// The non-empty sources of vhost_source, as options without the unknown one.
std::vector<SourceOption> vhostSourceOptions(store::DB& db);

// The sources present in access_log (with a day), denied_log or
// auth_fail_log (the empty one included): the known four in their order,
// then the others.
std::vector<std::string> presentSources(store::DB& db);
// Per present source, its web panel then its login-attempt panel, each only
// when the source has rows of that kind.
std::vector<SourcePanel> buildSourcePanels(store::DB& db);
std::pair<SourcePanel, bool> webPanel(store::DB& db, std::string_view source);
std::pair<SourcePanel, bool> authPanel(store::DB& db, std::string_view source);
// One table of text cells; none when the query fails or gives no row.
std::optional<PanelTable> queryTable(store::DB& db, std::string title, std::vector<std::string> head,
                                     std::vector<CellFormat> formats, std::string_view query, const store::Args& args);
// A cell in its format: integers grouped by thousands, decimal byte sizes,
// "—" for an empty text.
std::string formatCell(std::string_view text, CellFormat format);

}  // namespace qv::web
