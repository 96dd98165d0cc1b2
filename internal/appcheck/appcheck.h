// The application-error check: endpoints of the protected sites that keep
// answering 4xx to clients who otherwise use the site successfully, which
// points to a fault of the web application rather than to an attack. Nobody
// is blocked; every finding is recorded in app_error_path and those due for a
// notice (first seen, or quiet for the cooldown) are handed back.
//
// The check runs on the service's detection task after a successful pass,
// with that pass's reference time; it keeps nothing in memory between runs.
// Its statements go through the given handle one by one (no transaction).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::appcheck {

// Section "appcheck" of the settings (a settings row overrides the file).
struct Settings {
  bool Enabled = true;        // off only for exactly "false"
  int WindowMinutes = 1440;   // the window ends at the reference time
  int MinHits = 30;           // counted 4xx on an endpoint that make a finding
  int MinClients = 5;         // good clients with a counted 4xx that make a finding
  int MinSuccessPct = 30;     // a good client's share of 2xx among its requests
  int MinSuccesses = 3;       // a good client's number of 2xx
  int CooldownHours = 24;     // quiet period per endpoint between two notices
};

Settings Load(store::DB& db, const config::Config& cfg);

// One failing endpoint.
struct Finding {
  std::string Path{};              // normalized path, or the raw path when that is empty
  int Status = 0;                  // the counted status with the most hits (first read on ties)
  int64_t StatusHits = 0;          // hits of that status
  int64_t Hits = 0;                // all counted 4xx of good clients on the endpoint
  int64_t Clients = 0;             // distinct good clients with a counted 4xx on it
  std::vector<std::string> IPs{};  // at most 15 of them, most hits first
  std::string Vhost{};
  std::string Sample{};            // greatest user agent of the first status read
  bool FirstNew = false;           // never notified before this notice

  // More than one counted status answered on the endpoint.
  bool Mixed() const { return StatusHits < Hits; }
};

// The check at refTime ("YYYY-MM-DD HH:MM:SS"; the current time when it does
// not parse). out receives the findings due for a notice, ordered by clients
// then hits, descending; on an error it holds what was gathered so far and
// rows already recorded stay as written. A disabled check gives nothing.
Status Run(store::DB& db, const config::Config& cfg, std::string_view refTime, std::vector<Finding>& out);

// The notice for the findings in the language: heading, explanation, at most
// ten findings, and the window line. Control characters in a virtual host or
// path are written as %XX, so a request cannot add lines to the notice.
std::string Message(std::span<const Finding> findings, int windowMinutes, std::string_view lang);

}  // namespace qv::appcheck
