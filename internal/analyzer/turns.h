// Passes over one database take turns: a detection pass with the steps that
// follow it (the service's scheduled pass, the console's run-check, the
// analyze command) and a maintenance run each hold the pass lock for their
// whole run, whichever process or thread runs them. Run side by side, two
// passes would both read an address as unblocked and both insert its block,
// and the one that came second would end on the unique address.
//
// The lock is flock(2) on a file of its own beside the database (its path
// plus ".passlock"), never on the database or its -wal or -shm: a descriptor
// of those opened and closed here would drop the locks the engine holds on
// them for this process's connections. flock belongs to the open file
// description, so each turn opens the file anew and two threads of one
// process take turns as two processes do. The holder writes its process id
// into the file, for the line a waiting process logs.
//
// A lock file that cannot be opened or locked (a read-only folder, a symbolic
// link in its place, a file system without flock) does not stop a pass: it
// runs without taking turns, and the process says so once per lock file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace qv::analyzer {

// The lock file of the passes over the database at dbPath.
std::string PassLockPath(std::string_view dbPath);

// The process that holds the turn, as far as it can be told: the process id
// it wrote into the lock file (0 when there is none to read) and its command
// line as the system shows it (empty when it cannot be read), on one line.
struct TurnHolder {
  long pid = 0;
  std::string command;
};

// What a waiting pass does once its wait has grown long: after it has waited
// `after`, stalled is called once, on the waiting thread, with the holder.
struct LongWait {
  std::chrono::steady_clock::duration after{};
  std::function<void(const TurnHolder&)> stalled;  // none: nothing is done
};

// One pass's turn: held from Take until the object is destroyed.
class PassTurn {
 public:
  // Waits until no other pass over the database holds the lock, then takes
  // it. A wait is logged when it begins, every g_turnReminder after that,
  // and when it ends. nullopt when stop was requested before the turn came.
  // A turn that cannot be taken is given as one that holds nothing (Held()
  // false) after the warning.
  static std::optional<PassTurn> Take(const std::string& dbPath, std::stop_token stop = {},
                                      const LongWait& longWait = {});

  PassTurn(PassTurn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Ends this turn, if held, and takes o's.
  PassTurn& operator=(PassTurn&& o) noexcept;
  PassTurn(const PassTurn&) = delete;
  PassTurn& operator=(const PassTurn&) = delete;
  ~PassTurn();

  bool Held() const { return fd_ >= 0; }

 private:
  explicit PassTurn(int fd) : fd_(fd) {}
  int fd_ = -1;  // the lock file, locked; closing it ends the turn
};

// How often a waiting pass says it still waits, and how often it looks
// whether the turn has come. Tests shorten them.
inline std::chrono::milliseconds g_turnReminder = std::chrono::minutes(5);
inline std::chrono::milliseconds g_turnPoll{100};

}  // namespace qv::analyzer
