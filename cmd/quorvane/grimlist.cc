// grimlist-update: fetch the hub's threat-address database now, apply it
// when newer, and make the firewall hold the result.
#include "cmd/quorvane/commands.h"
#include "internal/base/log.h"
#include "internal/blocker/blocker.h"
#include "internal/updater/updater.h"

namespace qv::quorvane {

int runGrimlistUpdate(Invocation& inv) {
  auto db = store::Open(inv.dbPath);
  if (!db) fatalf("ERROR open db: {}", db.error());
  auto [fetch, whyNot] = supplySource(db->get(), *inv.cfg, &log::Line);
  if (!fetch) fatalf("ERROR threat address database unavailable: {}", whyNot);

  auto res = updater::CheckAndApplyGrimlistFrom(**db, fetch, &log::Line);
  if (!res) fatalf("ERROR grimlist update: {}", res.error());
  if (res->Entries == 0) {
    auto newer = updater::VersionIsNewer(res->Version, updater::CurrentGrimlistVersion(**db));
    if (newer && !*newer) log::Printf("INFO threat address database already up to date (v{})", res->Version);
  }
  if (!res->GeneratedAt.empty()) {
    if (auto age = updater::FeedAge(res->GeneratedAt); age.stale) {
      log::Printf("WARNING the feed is {} old; the publishing side may have stopped", age.age);
    }
  }
  if (auto st = blocker::SyncFirewall(**db, *inv.cfg); !st) fatalf("ERROR sync firewall: {}", st.error().message());
  return 0;
}

}  // namespace qv::quorvane
