// Before a package upgrade: can it be survived (the installed executable
// runs, the database is sound, the volume has room), and what to fall back
// on.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

// Decides whether a package upgrade may start and gathers what is needed to go back. RunPreflight
// tries the installed executable, then the database, then free space, and stops at the first
// failure. PrepareRollback fetches the previous package, takes an executable out of it if it can,
// and adds a note that says whether this is a true return to the installed version.
constexpr int64_t kMiB = 1048576;

int64_t sizeOf(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

}  // namespace

// Only a measured shortage blocks the upgrade. If free space cannot be read, a warning is logged
// and the check passes.
Status Preflight::checkSpace() const {
  const int64_t headroom = HeadroomMB > 0 ? HeadroomMB : 64;
  // A path that is empty or cannot be read adds 0. With a 200 MiB database, a 40 MiB package and
  // HeadroomMB 0, the need is 200 + 120 + 64 = 384 MiB.
  const int64_t need = sizeOf(DB) + 3 * sizeOf(SPK) + headroom * kMiB;
  auto free = freeBytes(Root);
  if (!free) {
    logf(Logger, fmt::format("WARN [spk] preflight: cannot measure free space: {}", free.error()));
    return {};
  }
  if (*free < need) {
    return Failf("not enough free space on the package volume: {} MB free, needs about {} MB", *free / kMiB,
                 need / kMiB);
  }
  logf(Logger, fmt::format("INFO [spk] preflight: {} MB free, upgrade needs about {} MB", *free / kMiB, need / kMiB));
  return {};
}

Status RunPreflight(const Preflight& p) {
  if (!p.Executable.empty()) {
    auto v = binaryVersion(p.Executable);
    if (!v) return FailWrap(v.error(), fmt::format("the installed executable does not run ({})", p.Executable));
    logf(p.Logger, fmt::format("INFO [spk] preflight: executable runs, reports {}", *v));
  }
  // The check runs only when there is both a database path and a QuickCheck function; otherwise
  // the step is skipped without a log line.
  if (!p.DB.empty() && p.QuickCheck) {
    if (auto st = p.QuickCheck(p.DB); !st) {
      return FailWrap(st.error(), fmt::format("the database is not in a state to upgrade over ({})", p.DB));
    }
    logf(p.Logger, "INFO [spk] preflight: database passes quick_check");
  }
  return p.checkSpace();
}

RollbackNote RollbackNoteFor(std::string_view installed, std::string_view previous) {
  if (!installed.empty() && !previous.empty()) {
    if (installed == previous) return {"rolling back to " + std::string(previous), true};
    // Reached only when the texts differ. With 1.0.40 installed and 1.0.42 previous the order is
    // positive, so the note says "forward"; versions that cannot be compared get the neutral
    // wording.
    auto order = CompareVersions(previous, installed);
    std::string lead = order && *order > 0 ? "recovering forward to " : "recovering to ";
    return {fmt::format("{}{} (this host was running {}, which the update source no longer publishes; this is not a "
                        "return to {})",
                        lead, previous, installed, installed),
            false};
  }
  return {fmt::format("recovering to {} (this host's own version could not be determined, so it is not known whether "
                      "this is the version it was running)",
                      previous.empty() ? std::string_view("the published previous release") : previous),
          false};
}

Result<RollbackMaterial> PrepareRollback(std::string_view base, std::string_view installed, const SPKManifest& m,
                                         const Logf& log, const std::string& dir, const httpc::Options& opt) {
  // The package is required, so its failure ends the call. The executable taken from it below is
  // optional: without one PrevBin stays empty and a warning is logged.
  auto pkg = EnsureRollbackMaterial(base, m, log, dir, opt);
  if (!pkg) return std::unexpected(pkg.error());
  RollbackMaterial r{.Package = *pkg, .PrevBin = {}, .PrevVersion = m.PreviousVersion, .Note = {}};
  if (auto bin = ExtractSPKBinary(*pkg, dir, m.PreviousVersion, log)) {
    r.PrevBin = *bin;
  } else {
    logf(log, fmt::format("WARN [spk] no fallback executable (DSM rollback is still available): {}", bin.error()));
  }
  RollbackNote note = RollbackNoteFor(installed, m.PreviousVersion);
  if (!note.plain) logf(log, "WARN [spk] " + note.text);
  r.Note = note.text;
  return r;
}

}  // namespace qv::updater
