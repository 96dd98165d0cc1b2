// The process-wide logger. Each line goes to standard output with the local
// date and time in front ("2006/01/02 15:04:05 "); the text after it is the
// caller's, with control characters written as %XX (EscapeControls), so one
// message is always one line. Tests can redirect the lines to capture them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::log {

// Writes one line (a trailing line end is added when missing; one already
// there is dropped first, every other control character is escaped).
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Sends every line to `sink` (without the date prefix) instead of standard
// output until the returned object is destroyed. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // All captured lines, each ending in '\n'.
  std::string Text() const;
  bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

  struct State;

 private:
  State* state_;
};

}  // namespace qv::log
