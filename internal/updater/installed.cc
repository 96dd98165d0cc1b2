// Asking an executable which version it is.
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"

namespace qv::updater {

// Runs an executable with the word "version", keeps its trimmed output, and compares the second
// word and the bracketed revision with wanted values. A failed run still hands back what it
// printed beside the error, while a successful run that prints nothing counts as an error too.
// CheckInstalled takes its reader as a function, and DiskBuildMatchesRunning reuses it with the
// running build's own version and revision.
VersionLine ReadVersionLine(const std::string& path, std::chrono::milliseconds limit) {
  auto out = proc::Run({.args = {path, "version"}, .program = path, .timeout = limit, .mergeStderr = true});
  if (!out) return {"", out.error()};
  std::string text(TrimSpace(out->out));
  if (!out->Success()) return {std::move(text), Error(proc::Describe(*out, limit))};
  if (text.empty()) return {"", Error("the binary printed nothing")};
  return {std::move(text), std::nullopt};
}

// Takes the last "(" and the first ")" after it, so "quorvane 1.0.42 (r7725)" gives "r7725". Empty
// brackets give an empty text, not nullopt.
std::optional<std::string> revInVersionLine(std::string_view line) {
  auto open = line.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = line.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(open + 1, close - open - 1));
}

namespace {

// The second blank-separated word of line ("1.0.42" of "quorvane 1.0.42 (r7725)").
std::string_view secondWord(std::string_view line) {
  std::string_view rest = TrimSpace(line);
  auto blank = rest.find_first_of(" \t");
  if (blank == std::string_view::npos) return {};
  rest = TrimSpace(rest.substr(blank));
  return rest.substr(0, rest.find_first_of(" \t"));
}

}  // namespace

InstalledCheck CheckInstalled(const VersionLineFunc& read, std::string_view wantedVersion,
                              std::string_view wantedRev) {
  VersionLine got = read();
  if (got.err) return {Installed::kFailed, std::move(got.line)};
  // Equal as versions, not contained as text: "quorvane 1.0.42" is neither
  // 1.0.4 nor 30, and it is v1.0.42.
  if (CompareVersions(secondWord(got.line), wantedVersion) != 0) return {Installed::kDiffers, std::move(got.line)};
  std::string_view rev = TrimSpace(wantedRev);
  // Without a wanted revision the version alone decides. With one, a line that has no bracketed
  // revision counts as different.
  if (rev.empty()) return {Installed::kMatches, std::move(got.line)};
  auto lineRev = revInVersionLine(got.line);
  if (lineRev && TrimSpace(*lineRev) == rev) return {Installed::kMatches, std::move(got.line)};
  return {Installed::kDiffers, std::move(got.line)};
}

VersionLine ownVersionLine() {
  std::string self = ExecutablePath();
  if (self.empty()) return {"", Error("cannot find the running executable")};
  return ReadVersionLine(self);
}

DiskBuild DiskBuildMatchesRunning(std::string_view runningVersion, const VersionLineFunc& readOwn) {
  std::optional<Error> err;
  auto check = CheckInstalled(
      [&] {
        VersionLine v = readOwn();
        // CheckInstalled turns a failed read into a code and drops the error, so it is kept here.
        // The match is false both for a failed read and for a different build, and err tells the
        // two apart.
        err = v.err;
        return v;
      },
      runningVersion, RunningBuildRev());
  return {check.code == Installed::kMatches, std::move(check.line), std::move(err)};
}

}  // namespace qv::updater
