// One-line messages to the local syslog service.
//
// A Sink is one syslog destination with two connections to the local syslog
// socket: one for severity notice (5), one for severity error (3), both with
// the sink's tag and facility. Each message is trimmed and its line feeds are
// written as " | ", so a multi-line notice becomes one syslog record.
//
// A sink whose opening failed is still a sink: it has no writer and drops
// every message without an error, so a caller may keep and use it. A sink may
// be shared by threads; its lock makes each write, Available and Close one
// step, so messages never interleave and a write cannot race a Close.
//
// System() is the process-wide sink for the program's own operational lines
// (tag "quorvane", facility daemon), opened on first use and never retried.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace qv::syslogsink {

// The local syslog sockets, tried in this order: "/dev/log",
// "/var/run/syslog", "/var/run/log".
std::span<const std::string> DefaultPaths();

// Facility number of a name, matched after trimming and lower-casing: user 1,
// daemon 3, auth 4, authpriv 10, local0..local7 16..23; anything else,
// the empty name included, is daemon.
int FacilityNumber(std::string_view name);

// The message as it is written: white space removed at both ends, every line
// feed replaced by " | " (carriage returns are kept).
std::string OneLine(std::string_view message);

class unixWriter;
struct OpenResult;

class Sink {
 public:
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // True when the sink has a writer and is not closed.
  bool Available();
  // Writes at severity notice / error. A writerless or closed sink drops the
  // message and returns no error; a write that fails after one reconnect
  // returns the socket's error and the sink stays usable.
  Status Notice(std::string_view message);
  Status Err(std::string_view message);
  // Closes both connections (the first close error is returned); later
  // calls do nothing.
  Status Close();

 private:
  friend OpenResult Open(std::string_view, std::string_view, std::span<const std::string>);
  explicit Sink(std::unique_ptr<unixWriter> w);
  Status write(std::string_view message, bool asError);

  std::mutex mu_;
  std::unique_ptr<unixWriter> w_;
  bool closed_ = false;
};

struct OpenResult {
  std::unique_ptr<Sink> sink;  // never null
  Status status;               // "open syslog: <cause>" when the sink is writerless
};

// Opens a sink. An empty tag becomes "quorvane". The notices connection is
// opened first, then the errors connection; when either fails the other is
// closed and the sink is writerless.
OpenResult Open(std::string_view tag, std::string_view facility,
                std::span<const std::string> paths = DefaultPaths());

// The process-wide sink: Open("quorvane", "") once, on first use.
Sink& System();

// Points the process-wide sink at other sockets (tests only): the current one
// is closed and the next System() call opens one over paths.
void SetSystemPathsForTest(std::vector<std::string> paths);

}  // namespace qv::syslogsink
