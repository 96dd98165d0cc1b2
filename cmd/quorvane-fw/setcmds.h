// The seven set and rule commands: show, ensure, remove, sync, probe,
// retire, clear. The sets go to the kernel over netlink; the one INPUT rule
// goes through the iptables tool found by the frame.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "cmd/quorvane-fw/tools.h"
#include "internal/ipsetnl/ipsetnl.h"

namespace qv::fw {

inline constexpr int kExitFailed = 1;
// Input of sync is limited in bytes, lines and addresses.
inline constexpr size_t kMaxInput = 4 << 20;
inline constexpr size_t kMaxLine = 64;
inline constexpr size_t kMaxAddresses = 65536;
inline constexpr std::string_view kProbeSet = "quorvane_fwprobe";

struct setFlags {
  std::string type;
  bool ipv6 = false;
};
// The flags after a set command word; none on a usage error.
std::optional<setFlags> parseFlags(const std::string& word, const std::vector<std::string>& args);

bool isSetCommand(const std::string& word);

struct targets {
  std::vector<ipsetnl::Entry> entries;
  int skipped = 0;
};
// The addresses of sync, one per line; a line holding a NUL byte is as
// malformed as any other. Errors: "more than 65536 addresses", "reading
// addresses: ..." for a line over 64 bytes, input over 4 MiB, or a read error.
Result<targets> readTargets(std::istream& in);

// Standard input as sync reads it: straight from the descriptor, a read error
// surfacing as one (std::cin would take it for the end of the input and sync
// would empty the set). The error reaches readTargets as the stream's
// exception, which it asks for while it reads.
class fdInput : public std::streambuf {
 public:
  explicit fdInput(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buf_[4096];
};

// Runs the command word (already known to be a set command) and writes its
// answer; the exit status.
int runSetCommand(const std::string& word, const setFlags& flags, const iptables& tool, std::istream& in,
                  std::ostream& out);

}  // namespace qv::fw
