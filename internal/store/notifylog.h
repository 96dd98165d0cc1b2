// Queries of the notification history (notify_log) behind the console's
// notification-log page, its export and its clear action.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::store {

// Which rows of notify_log to take. Empty texts and false impose nothing.
// Since and Until are compared with created_at as text, both inclusive.
struct NotifyFilter {
  std::string Channel{};
  bool FailedOnly = false;
  std::string Since{};
  std::string Until{};

  struct Clause {
    std::string sql;  // "" or " WHERE ..."
    Args args;
  };
  // The filter as an SQL condition with its arguments in order.
  Clause where() const;
};

// One notify_log row.
struct NotifyEntry {
  int64_t ID = 0;
  std::string CreatedAt;
  std::string Kind;
  std::string Channel{};
  std::string Target;
  std::string Subject;
  std::string Body;
  bool OK = false;
  std::string Error;
};

// Newest first (ties: higher id first); limit <= 0 means 50.
Result<std::vector<NotifyEntry>> ListNotifyLog(DB& db, const NotifyFilter& f, int limit, int offset);
// The same rows handed to fn one at a time as they are read, so a caller can
// stream any number of them; an error fn returns stops the query and is
// returned.
Status EachNotifyLog(DB& db, const NotifyFilter& f, int limit, int offset,
                     const std::function<Status(const NotifyEntry&)>& fn);
Result<int64_t> CountNotifyLog(DB& db, const NotifyFilter& f);
// Deletes the rows the filter selects; the number deleted.
Result<int64_t> ClearNotifyLog(DB& db, const NotifyFilter& f);

}  // namespace qv::store
