// The log-source page: the collector's verdict on the web logs, the files it
// reads and the collector settings of the configuration file.
#include <sqlite3.h>

#include "internal/base/log.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"
#include "internal/web/weblog.h"
#include "internal/webui/webui.h"

namespace qv::web {

namespace {

// Caps the rows listed, not the rows counted: Total comes from its own COUNT query, so the page
// can tell when the list is shortened.
constexpr int64_t kFileLimit = 200;

// The returned Chinese text doubles as the key that WebLog hands to i18n::T. An unset or
// unrecognised code falls through to the dash.
std::string stateText(std::string_view s) {
  if (s == "S1") return "正在讀取";
  if (s == "S2") return "找得到卻沒在讀";
  if (s == "S3") return "找不到可用的來源";
  if (s == "S0") return "這台沒有網頁伺服器";
  return "—";
}

std::string completenessText(std::string_view s) {
  if (s == "known") return "可以確認有沒有遺漏";
  if (s == "unknown") return "無法確認是否有遺漏";
  return "—";
}

std::string orDash(std::string s) { return s.empty() ? "—" : s; }

}  // namespace

std::string groupDigits(int64_t v) { return webui::FormatNum(v); }

// Runs two queries, the count first. If the count fails, the list query is not attempted; if the
// list fails, rows already pushed stay in Files next to Err, so callers must test Err before
// taking Files as complete.
WebLogFiles webLogFiles(store::DB& db) {
  WebLogFiles out;
  // The files being read: rows kept for a file the last pass did not meet
  // are left out.
  auto total = db.QueryInt("SELECT COUNT(*) FROM log_files WHERE missing_since IS NULL");
  if (!total) {
    out.Err = total.error();
    return out;
  }
  out.Total = total->value_or(0);
  // "last_parsed_at IS NULL" sorts as 0 or 1, which puts never-parsed files last; file_path breaks
  // ties so that the order is stable between page loads.
  auto st = db.Query(
      "SELECT file_path, COALESCE(last_parsed_at, ''), read_offset FROM log_files WHERE missing_since IS NULL "
      "ORDER BY last_parsed_at IS NULL, last_parsed_at DESC, file_path LIMIT ?",
      {kFileLimit}, std::function<Status(const store::Row&)>([&](const store::Row& r) -> Status {
        // SQLite columns can hold a value of another type than declared, so the offset's type is
        // checked before it is read as an integer.
        if (r.IsNull(0) || r.Type(2) != SQLITE_INTEGER) {
          return std::unexpected(Error("scan log_files row: unexpected value"));
        }
        out.Files.push_back({r.Text(0), r.Text(1), groupDigits(r.Int(2))});
        return {};
      }));
  if (!st) out.Err = st.error();
  return out;
}

void HandlerContext::WebLog(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  PageData d;
  const std::string checkedAt = setting("weblog.checked_at");
  const WebLogFiles files = webLogFiles(*rdb);
  if (files.Err) log::Printf("ERROR: [weblog] reading log_files: {}", files.Err->message());
  d.Flag("Checked", !checkedAt.empty());
  d.Set("CheckedAt", checkedAt);
  const std::string state = setting("weblog.state"), completeness = setting("weblog.completeness");
  d.Set("StateText", i18n::T(lang, stateText(state)));
  d.Set("CompletenessText", i18n::T(lang, completenessText(completeness)));
  d.Flag("Unknown", completeness == "unknown");
  d.Flag("StateS2", state == "S2");
  d.Set("Missing", orDash(setting("weblog.missing_count")));
  d.Set("AdvancedAt", orDash(setting("weblog.advanced_at")));
  const std::string attribution = setting("weblog.attribution");
  d.Flag("Proxied", attribution == "proxied").Flag("AttrUnknown", attribution == "unknown");
  d.Flag("AttrOK", attribution == "ok");
  d.Flag("FilesErr", files.Err.has_value());
  // Exactly one of FilesErr, NoFiles and HasFiles is set, so a failed read is not presented as an
  // empty list.
  d.Flag("NoFiles", !files.Err && files.Files.empty());
  d.Flag("HasFiles", !files.Err && !files.Files.empty());
  for (const auto& f : files.Files) {
    d.lists["Files"].push_back(PageData().Set("Path", f.Path).Set("Parsed", orDash(f.Parsed)).Set("Offset", f.Offset));
  }
  const auto listed = static_cast<int64_t>(files.Files.size());
  // With 350 files being read, 200 are listed and the longer sentence gives both numbers; with 12
  // files listed out of 12, the short one is used.
  d.Set("FileCount", listed < files.Total
                         ? i18n::Tf(lang, "共 %v 個檔案，這裡只顯示最近解析的 %v 個。", files.Total, listed)
                         : i18n::Tf(lang, "共 %v 個檔案。", files.Total));
  // Each pair is the template key, then the option name in the "collector" section. A missing or
  // empty option shows as a dash.
  for (auto [key, name] : {std::pair{"LogDir", "log_dir"}, {"LogGlobs", "log_globs"}, {"AuthPaths", "auth_log_paths"}}) {
    d.Set(key, orDash(cfg.Get("collector", name, "")));
  }
  render(w, r, "weblog", i18n::T(lang, "日誌來源"), std::move(d));
}

}  // namespace qv::web
