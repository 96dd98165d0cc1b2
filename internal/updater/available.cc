// The feed version the hub offers, without fetching the feed.
#include "internal/updater/updater.h"

namespace qv::updater {

Result<AvailableFeed> AvailableGrimlistVersion(const FetchFunc& fetch) {
  if (!fetch) return Fail("no feed source configured");
  auto text = fetch("grimlist.json");
  if (!text) return std::unexpected(text.error());
  grimlist::Manifest m;
  if (std::string err; !grimlist::DecodeManifest(*text, m, err)) return Failf("parse grimlist.json: {}", err);
  return AvailableFeed{m.Version, m.GeneratedAt};
}

}  // namespace qv::updater
