/*
 * Answers the version command in one of three ways, chosen by the parsed flags: compare two
 * revisions, give a package version, or print the plain version line. Results go to stdout, usage
 * and refusals to stderr, and the outcome is the returned status.
 */
#include "cmd/quorvane/version.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "internal/base/strings.h"
#include "internal/updater/updater.h"

namespace qv::quorvane {

std::string versionLine(std::string_view version, std::string_view rev) {
  if (rev.empty()) return fmt::format("quorvane {}", version);
  return fmt::format("quorvane {} ({})", version, rev);
}

int runVersion(Invocation& inv) {
  if (inv.flags.revNewer) {
    if (inv.args.size() != 2) {
      std::fputs("usage: quorvane version -rev-newer <candidate> <baseline>\n", stderr);
      return 2;
    }
    // Nothing is printed here: 0 means the candidate is newer and 1 that it is not, with 2 kept
    // for a wrong argument count.
    return updater::RevIsNewerAtSameVersion(inv.args[0], inv.args[1]) ? 0 : 1;
  }
  if (inv.flags.deb) {
    // Without an argument the build's own version is converted.
    std::string text = inv.args.empty() ? std::string(kVersion) : inv.args[0];
    auto pkg = updater::PackageVersion(text);
    if (!pkg) {
      std::fputs(fmt::format("no package version for {}\n", Quote(text)).c_str(), stderr);
      return 1;
    }
    std::fputs((*pkg + "\n").c_str(), stdout);
    return 0;
  }
  std::fputs((versionLine(kVersion, kBuildRev) + "\n").c_str(), stdout);
  return 0;
}

}  // namespace qv::quorvane
