// The process-wide backend status record.
#include <mutex>

#include "internal/blocker/internal.h"

namespace qv::blocker {

namespace {

struct statusRecord {
  std::mutex mu;
  BackendStatus value;  // guarded by mu
};

// The static is built on first use, and the language makes that safe between threads.
statusRecord& record() {
  static statusRecord r;
  return r;
}

}  // namespace

BackendStatus Status() {
  auto& r = record();
  std::lock_guard lock(r.mu);
  return r.value;
}

BackendStatus recordStatus(BackendStatus s) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  // The capacity fields belong to recordCapacity and recordCapacityCutoff. Whatever the caller put
  // there is replaced, and the merged record is what gets stored and returned.
  s.Limit = r.value.Limit;
  s.Enforced = r.value.Enforced;
  s.Dropped = r.value.Dropped;
  s.EnforcedSince = r.value.EnforcedSince;
  s.Truncated = r.value.Truncated;
  r.value = s;
  return s;
}

void recordCapacity(int64_t limit, int64_t enforced, int64_t dropped) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  r.value.Limit = limit;
  r.value.Enforced = enforced;
  r.value.Dropped = dropped;
}

void recordCapacityCutoff(TimePoint since, bool truncated) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  // A start time has a meaning only while targets are cut off, so since is ignored otherwise.
  r.value.EnforcedSince = truncated ? since : TimePoint{};
  r.value.Truncated = truncated;
}

}  // namespace qv::blocker
