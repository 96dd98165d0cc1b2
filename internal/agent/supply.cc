// Supply downloads: the authenticated GET of the hub's supply files, the
// fetch function that maps the feed's file names to supply paths, and the
// test that decides whether the hub can be a supply source at all.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"

namespace qv::agent {

namespace {

constexpr std::string_view kNotPaired = "this host is not paired with a hub";

struct supplyName {
  std::string_view name, path;
};
constexpr supplyName kSupplyNames[] = {
    {"grimlist.json", "/supply/grimlist/manifest"},
    {"grimlist.jsonl.gz", "/supply/grimlist/data"},
    {"grimlist.sig", "/supply/grimlist/sig"},
    {"latest.json", "/supply/firmware/manifest"},
};

}  // namespace

// Missing() picks the error kind callers test for, so a file the hub lacks (404 or 405) can be
// told from other refusals such as 500.
Error SupplyStatusError::err() const {
  return Error(Uplink::refusal(Path, Status, Body), Missing() ? &kSupplyMissing : &kSupplyStatus);
}

// An unconfigured host is turned away before ensureKey, which may enrol with the hub and store a
// key.
Result<std::string> Uplink::GetSupply(std::string_view path) {
  if (!Configured()) return Fail(std::string(kNotPaired));
  auto key = ensureKey();
  if (!key) return std::unexpected(key.error());
  if (supplyURL.empty()) return Fail(std::string(kNotPaired));
  auto r = getRaw(supplyURL, path, *key, kSupplyMaxBytes);
  if (!r) return std::unexpected(r.error());
  // Handled ahead of the general refusal, so a 401 carries neither supply error kind and the
  // stored key stays in place.
  if (r->Status == 401) return Failf("{}: supply refused this agent", path);
  if (r->Status >= 200 && r->Status <= 299) return std::move(r->Body);
  return std::unexpected(SupplyStatusError{std::string(path), r->Status, r->Body}.err());
}

SupplyFetch Uplink::SupplyFetcher() const {
  // The returned function owns a copy of this Uplink, so it may outlive the original, as it does
  // when SupplySourceFor returns.
  auto self = std::make_shared<Uplink>(*this);
  return [self](std::string_view name) -> Result<std::string> {
    std::string_view n = name;
    // Drops one leading slash at most: "/latest.json" matches, "//latest.json" does not.
    if (!n.empty() && n.front() == '/') n.remove_prefix(1);
    for (const auto& s : kSupplyNames) {
      if (s.name == n) return self->GetSupply(s.path);
    }
    return Failf("the hub does not serve {}", Quote(name));
  };
}

std::pair<SupplyFetch, std::string> SupplySourceFor(store::DB* db, const config::Config* cfg,
                                                    std::string_view version, Logger lg, const Env& env,
                                                    std::string_view whyNot) {
  // Requires a key already stored; an enrolment token alone gives no source, and the caller gets
  // whyNot back.
  if (!settingValue(db, "fleet.api_key").empty()) {
    Uplink u = Uplink::New(db, cfg, version, lg, env);
    if (u.Configured()) return {u.SupplyFetcher(), ""};
  }
  return {nullptr, std::string(whyNot)};
}

}  // namespace qv::agent
