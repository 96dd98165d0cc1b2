// The notification history: every send on every channel, failed ones
// included, paged and filtered, exported as CSV, and cleared by date.
//
// The page and the export read through the read-only pool; only the clear
// writes. The export streams its rows as it reads them, so its memory does not
// grow with the history.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/store/notifylog.h"
#include "internal/syslogsink/syslogsink.h"
#include "internal/web/handlers.h"
#include "internal/web/notifylog.h"
#include "internal/web/pages.h"

namespace qv::web {

namespace {

constexpr int kPerPage = 50;
constexpr int kExportMax = 1'000'000;
constexpr int kRetentionDays = 365;

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value of the request: the query's, else the POST form's.
std::string paramOf(const Request& r, std::string_view name) {
  std::string v = webui::QueryValue(r, name);
  if (v.empty()) v = webui::FormValue(r, name);
  return v;
}

// "YYYY-MM-DD".
bool isDay(std::string_view d) {
  return d.size() == 10 && d[4] == '-' && d[7] == '-' && isDigits(d.substr(0, 4)) && isDigits(d.substr(5, 2)) &&
         isDigits(d.substr(8, 2));
}

std::string filterQuery(const NotifyFilterForm& f, std::optional<int64_t> page = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> kv = {
      {"channel", f.Channel}, {"failed", f.FailedOnly ? "1" : ""}, {"since", f.Since}, {"until", f.Until}};
  if (page) kv.emplace_back("page", std::to_string(*page));
  return webui::EncodeQuery(std::move(kv));
}

}  // namespace

std::string UntilBound(std::string_view until) {
  // A bare day means "up to and including that day": created_at texts of
  // that day sort after the day's own text.
  if (isDay(until)) {
    return std::string(until) + " 23:59:59";
  }
  return std::string(until);
}

bool ClearBoundValid(std::string_view bound) {
  if (bound.empty() || isDay(bound)) return true;
  // A stored time as the history shows it: "YYYY-MM-DD HH:MM:SS".
  return bound.size() == 19 && isDay(bound.substr(0, 10)) && bound[10] == ' ' && bound[13] == ':' &&
         bound[16] == ':' && isDigits(bound.substr(11, 2)) && isDigits(bound.substr(14, 2)) &&
         isDigits(bound.substr(17, 2));
}

store::NotifyFilter NotifyFilterForm::query() const {
  store::NotifyFilter f;
  f.Channel = Channel;
  f.FailedOnly = FailedOnly;
  f.Since = Since;
  f.Until = UntilBound(Until);
  return f;
}

NotifyFilterForm notifyFilterFrom(const Request& r) {
  NotifyFilterForm f;
  f.Channel = paramOf(r, "channel");
  f.FailedOnly = paramOf(r, "failed") == "1";
  f.Since = paramOf(r, "since");
  f.Until = paramOf(r, "until");
  return f;
}

void HandlerContext::NotifyLog(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  const NotifyFilterForm form = notifyFilterFrom(r);
  const store::NotifyFilter filter = form.query();
  const int64_t page = PageArg(webui::QueryValue(r, "page"));
  int64_t total = 0;
  if (auto n = store::CountNotifyLog(*rdb, filter); n) {
    total = *n;
  } else {
    log::Printf("WARNING: count notify_log: {}", n.error().message());
  }
  const int64_t pages = (total + kPerPage - 1) / kPerPage;

  PageData d;
  auto& rows = d.lists["Entries"];
  // A page far past the end reads nothing rather than overflowing the offset.
  const int64_t offset = (page - 1) * kPerPage;
  if (offset <= total) {
    auto st = store::EachNotifyLog(*rdb, filter, kPerPage, static_cast<int>(offset),
                                   [&](const store::NotifyEntry& e) -> Status {
                                     PageData row;
                                     row.Set("CreatedAt", e.CreatedAt).Set("Kind", e.Kind).Set("Channel", e.Channel);
                                     row.Set("Target", EscapeBidiControls(e.Target)).Set("Subject", EscapeBidiControls(e.Subject));
                                     row.Set("Body", EscapeBidiControls(e.Body));
                                     row.Flag("OK", e.OK).Set("Error", EscapeBidiControls(e.Error));
                                     rows.push_back(std::move(row));
                                     return {};
                                   });
    if (!st) log::Printf("WARNING: list notify_log: {}", st.error().message());
  }
  d.Flag("Empty", rows.empty());

  d.Set("Channel", form.Channel).Flag("Failed", form.FailedOnly).Set("Since", form.Since).Set("Until", form.Until);
  for (auto [value, label] : {std::pair<std::string_view, std::string_view>{"", "所有管道"},
                              {"syslog", "syslog"},
                              {"email", "email"},
                              {"none", "沒有可用管道"}}) {
    PageData opt;
    opt.Set("Value", std::string(value)).Set("Label", i18n::T(lang, label)).Flag("Selected", form.Channel == value);
    d.lists["Channels"].push_back(std::move(opt));
  }
  d.Set("Total", webui::FormatNum(total)).Set("Page", std::to_string(page)).Set("Pages", std::to_string(pages));
  d.Flag("Paged", pages > 1);
  d.Set("PageText", i18n::Tf(lang, "第 %v／%v 頁，共 %v 筆", webui::FormatNum(page), webui::FormatNum(pages),
                             webui::FormatNum(total)));
  d.Set("PrevHref", page > 1 ? ui.URL("/notifylog") + "?" + filterQuery(form, page - 1) : "");
  d.Set("NextHref", page < pages ? ui.URL("/notifylog") + "?" + filterQuery(form, page + 1) : "");
  d.Set("ExportHref", ui.URL("/notifylog_export") + "?" + filterQuery(form));
  d.Set("FilterHref", ui.URL("/notifylog")).Set("ClearHref", ui.URL("/notifylog_clear"));
  d.Set("RetentionHint",
        i18n::Tf(lang, "每一次送出都留一筆，成功與失敗都留；保留並顯示最近 %v 天。", kRetentionDays));
  render(w, r, "notifylog", i18n::T(lang, "通知紀錄"), std::move(d));
}

void HandlerContext::NotifyLogExport(const Request& r, Response& w) const {
  const store::NotifyFilter filter = notifyFilterFrom(r).query();
  // A history that cannot be read at all fails before the download starts.
  if (auto n = store::CountNotifyLog(*rdb, filter); !n) {
    log::Printf("WARNING: export notify_log: {}", n.error().message());
    w.status = 500;
    w.set_content("export failed", "text/plain; charset=utf-8");
    return;
  }
  const LocalFields now = LocalFieldsOf(SystemClock()());
  const std::string name = Sprintf("quorvane-notifications-%04d%02d%02d-%02d%02d%02d.csv", now.year, now.month,
                                   now.day, now.hour, now.minute, now.second);
  w.status = 200;
  w.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  store::DB* pool = rdb;
  w.set_chunked_content_provider("text/csv; charset=utf-8", [pool, filter](size_t, httplib::DataSink& sink) {
    const CSVRows rows = [&](const CSVEmit& emit) {
      std::vector<std::string> fields;
      return store::EachNotifyLog(*pool, filter, kExportMax, 0, [&](const store::NotifyEntry& e) {
        fields = {e.CreatedAt, e.Kind, e.Channel, e.Target, e.Subject, e.Body, e.OK ? "1" : "0", e.Error};
        return emit(fields);
      });
    };
    return StreamCSV(sink, {"created_at", "kind", "channel", "target", "subject", "body", "ok", "error"}, rows,
                     [](const Error& e) { log::Printf("WARNING: export notify_log: {}", e.message()); });
  });
}

void HandlerContext::NotifyLogClear(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/notifylog");
  if (!s) return;
  NotifyFilterForm form;
  form.Since = webui::FormValue(r, "since");
  form.Until = webui::FormValue(r, "until");
  // The bounds compare as text: anything but a day or a stored time would
  // delete far more (or less) than it names, and a clear cannot be undone.
  for (const std::string& bound : {form.Since, form.Until}) {
    if (!ClearBoundValid(bound)) {
      s->Fail("日期格式錯誤（%v），請用 YYYY-MM-DD；沒有清除任何紀錄", {bound});
      return ui.Redirect(w, r, "/notifylog");
    }
  }
  auto n = store::ClearNotifyLog(*db, form.query());
  if (!n) {
    log::Printf("WARNING: clear notify_log: {}", n.error().message());
    s->Fail("清除失敗：%v", {n.error().message()});
    return ui.Redirect(w, r, "/notifylog");
  }
  const std::string scope = form.Since.empty() && form.Until.empty() ? "all" : form.Since + " ~ " + form.Until;
  const std::string detail = Sprintf("scope=%s rows=%d", scope, *n);
  audit("notify_log_clear", s->UserID, detail, r, "notify_log");
  (void)syslogsink::System().Err("notification history cleared: " + detail);
  s->Flash("已清除 %d 筆通知紀錄", {*n});
  ui.Redirect(w, r, "/notifylog");
}

}  // namespace qv::web
