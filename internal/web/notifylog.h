// The notification history's filter (package internal, notifylog_handlers.cc).
#pragma once

#include <string>
#include <string_view>

#include "internal/store/notifylog.h"
#include "internal/webui/webui.h"

namespace qv::web {

// The filter as the operator typed it; the page and its links show these.
struct NotifyFilterForm {
  std::string Channel;
  bool FailedOnly = false;  // "failed" is exactly "1"
  std::string Since;
  std::string Until;

  // The filter the queries use: Until given as a bare day (YYYY-MM-DD)
  // counts through the end of that day.
  store::NotifyFilter query() const;
};

// "until" as the queries compare it: a bare day YYYY-MM-DD gets " 23:59:59";
// anything else stays as it is.
std::string UntilBound(std::string_view until);
// A bound a clear accepts: empty, "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS".
bool ClearBoundValid(std::string_view bound);

// The filter of the request's query, else of its POST form; used as typed.
NotifyFilterForm notifyFilterFrom(const webui::Request& r);

}  // namespace qv::web
