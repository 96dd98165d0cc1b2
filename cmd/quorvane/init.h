// init: the installer that writes quorvane.ini and creates the database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"

namespace qv::quorvane {

// The whole dialogue on standard input and output. With defaults: no
// questions, /etc/quorvane/quorvane.ini, and an existing readable file is
// kept as it is. With reconfigure: an existing file is replaced without
// asking. Failures are told on standard output; nothing is returned.
void RunInit(bool reconfigure, bool defaults);

// The historical scan offered after the database is created (run without
// asking with defaults), then a firewall sync when it blocked something.
void offerHistoricalScan(store::DB& db, const std::string& configPath, bool defaults, const std::string& lang);

// The firewall-tooling block for the joined standing warnings in the
// language; no lines when there are none.
std::vector<std::string> toolingWarningLines(const std::string& joined, const std::string& lang);

// The first candidate log directory that exists, else /var/log/apache2.
std::string searchLogDirs();

// The access-log and error-log globs for a log directory: the httpd naming
// (access_log) when its last element is httpd in any case, else access.log.
struct LogGlobs {
  std::string access, error;
  bool operator==(const LogGlobs&) const = default;
};
LogGlobs globsFor(std::string_view dir);

}  // namespace qv::quorvane
