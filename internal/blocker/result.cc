// The sync result of an all-or-nothing backend, and the classes of backend
// errors that TargetFailure rows carry.
#include <cerrno>

#include "internal/base/strings.h"
#include "internal/blocker/internal.h"

namespace qv::blocker {

// A qv::Status is true on success, so a true err counts the whole batch as applied. On failure
// Applied keeps its default and BatchErr carries the message, with no failures listed for single
// targets.
FillResult allOrNothing(int64_t count, const qv::Status& err) {
  FillResult r;
  r.Mode = "atomic";
  r.Granularity = "all-or-nothing";
  r.Wanted = count;
  if (err) {
    r.Applied = count;
  } else {
    r.BatchErr = err.error().message();
  }
  return r;
}

Error kernelError(std::string message, int err) {
  switch (err) {
    case EEXIST:
    case ENOTEMPTY:
      return Error(std::move(message), &kErrnoExists);
    case EPERM:
    case EACCES:
      return Error(std::move(message), &kErrnoPermission);
    case ENOENT:
      return Error(std::move(message), &kErrnoMissing);
    case E2BIG:
    case ENOSPC:
      return Error(std::move(message), &kErrnoFull);
    default:
      return Error(std::move(message));
  }
}

std::string classifyErr(const qv::Status& err) {
  if (err) return "";
  const Error& e = err.error();
  if (Is(e, kErrnoExists)) return "overlap";
  if (Is(e, kErrnoPermission)) return "permission";
  if (Is(e, kErrnoMissing)) return "missing_object";
  if (Is(e, kErrnoFull)) return "set_full";
  // An error that carries none of the four classes, such as one from the default branch of
  // kernelError, is judged by its message alone.
  return classifyText(e.message());
}

std::string classifyText(std::string_view text) {
  // Lowering the text once lets the lowercase patterns match any casing: "No space left on device"
  // gives "set_full". The first match wins.
  const std::string t = ToLower(text);
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("file exists")) return "overlap";
  if (has("no space left") || has("too many")) return "set_full";
  if (has("not permitted") || has("permission denied")) return "permission";
  if (has("no such file") || has("does not exist")) return "missing_object";
  return "unknown";
}

}  // namespace qv::blocker
