// The notifier of a command that runs once (notify-test, the update
// commands): built over the best database access there is, degrading step
// by step, and never creating or changing the database file.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/notify/notify.h"
#include "internal/store/store.h"

namespace qv::quorvane {

// The notifier and what it holds on to; run Close() when done with it.
struct CLINotifier {
  std::unique_ptr<store::DB> db;                // kept open only when sends are recorded
  std::unique_ptr<notify::Notifier> notifier;   // never null
  // Releases the notifier and closes the handle it records through.
  void Close() {
    notifier.reset();
    db.reset();
  }
};

// Three ways, tried in order:
//  1. the database file exists and opens for writing (a first statement
//     works and the file is really writable): settings from app_settings over
//     the file, every send recorded (spilled when the log refuses it);
//  2. it opens for reading: the same settings, nothing recorded;
//  3. the configuration file alone, nothing recorded.
// A missing file takes way 3: it is never created here. No schema work is done.
CLINotifier notifierForCLI(const config::Config& cfg, const notify::Env& env = {});

}  // namespace qv::quorvane
