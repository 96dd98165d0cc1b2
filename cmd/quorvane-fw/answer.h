// The helper's answers: the result record every command writes (keys in a
// fixed order, optional keys left out as described per field) and the
// open-log-file report of weblog-fds. Both are one line of compact JSON with
// <, > and & escaped, so a name taken from another process can neither break
// the line nor forge a key.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/webproc/webproc.h"

namespace qv::fw {

inline constexpr int kIface = 1;

struct result {
  std::string action{};  // the command word; empty after a failed root takeover
  bool rule = false;
  std::string set{};
  std::string via{};  // left out when empty
  int removed = 0;
  int added = 0;
  int skipped = 0;
  std::string type{};  // left out when empty
  std::optional<int> count{};
  std::optional<bool> setPresent{};
  std::string setError{};  // left out when empty
  int iface = kIface;
  int euid = 0;
  std::string error{};  // left out when empty
  bool capable = false;
  bool installed = false;
  std::string keyID{};
  std::string output{};
  bool detached = false;
  std::vector<std::string> moved{};
  std::vector<std::string> stuck{};
};

// The record as its one line (without the line feed).
std::string encodeResult(const result& r);
// The weblog-fds report as its one line (without the line feed).
std::string encodeWeblogReport(const webproc::Scan& scan, int64_t elapsedMs);

// Sets euid and writes the record and a line feed to out.
void emit(std::ostream& out, result r);

}  // namespace qv::fw
