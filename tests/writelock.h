// Another process holding the database's write lock: for the tests of what
// must go on while a writer elsewhere keeps it.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/files.h"
#include "tests/service.h"

namespace qv::testing {

// Another process inside BEGIN IMMEDIATE on the database (the sqlite3
// shell) until the test lets it go, however long that is.
class HeldWriteLock {
 public:
  HeldWriteLock(const std::string& db, const std::string& release)
      : release_(release),
        // Its lines come from child shells: the shell's own output waits in
        // its buffer until it ends.
        shell_({"sqlite3", db, "BEGIN IMMEDIATE;", ".shell echo held",
                ".shell while [ ! -e '" + release + "' ]; do sleep 0.05; done", "ROLLBACK;", ".shell echo released"}) {}
  ~HeldWriteLock() {
    Release();
    shell_.Terminate(std::chrono::seconds(30));
  }
  bool Held() { return shell_.WaitFor("held\n", 1, std::chrono::seconds(30)); }
  // Still held: not let go, and the shell still waits.
  bool StillHeld() { return !FileExists(release_) && shell_.Output() == "held\n"; }
  bool Release() { return WriteFileAtomic(release_, "") && shell_.WaitFor("released\n", 1, std::chrono::seconds(30)); }

 private:
  std::string release_;
  Service shell_;
};

}  // namespace qv::testing
