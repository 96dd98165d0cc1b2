// pair and unpair: the hub link from a terminal. Texts for people are
// printed in the console language; log lines are English.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::quorvane {

// pair: -status shows the link (and wins over -forget), -forget clears it
// locally, anything else pairs by device code (-device changes nothing).
// Failures come back translated (localizeErr).
Status runPair(std::FILE* out, store::DB& db, const config::Config& cfg, std::string_view version,
               std::string_view uid, bool status, bool forget, bool device);

// Asks the hub for a code for uid (empty: the stored or configured agent
// UID), shows it and waits for its approval.
Status runDevicePair(std::FILE* out, store::DB& db, const config::Config& cfg, std::string_view version,
                     std::string_view uid);

// The link's state, one label a line; db may be null.
void printPairStatus(std::FILE* out, store::DB* db, const config::Config& cfg);

// err rewritten as one translated sentence: a hub refusal and a pairing
// that could not be stored have texts of their own, any other error's text
// is taken as a message key. No error stays no error.
Status localizeErr(store::DB* db, const config::Config& cfg, const Status& err);

// The whole minutes a code is still valid, counted up: 599 s gives 10,
// 600 s gives 11.
int64_t minutesLeft(TimePoint expiresAt, TimePoint now);

// unpair: without uninstall only the usage line; with it, tells the hub the
// software is being removed and forgets the binding, opening the database
// itself (a missing database is not created: the host reads as not bound).
// Never fails: what it meets is logged.
void RunUnpair(std::FILE* out, const config::Config& cfg, bool uninstall);

}  // namespace qv::quorvane
