// The log-source page's file list (package internal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::web {

struct WebLogFile {
  std::string Path;
  std::string Parsed;  // last parse time; "" when never parsed
  std::string Offset;  // read position, digits grouped
};

struct WebLogFiles {
  std::vector<WebLogFile> Files;  // at most 200: most recently parsed first, never-parsed last
  int64_t Total = 0;              // rows of log_files
  std::optional<Error> Err;       // the failure that cut the list short
};

WebLogFiles webLogFiles(store::DB& db);
// 1234567 -> "1,234,567"; a minus sign stays in front.
std::string groupDigits(int64_t v);

}  // namespace qv::web
