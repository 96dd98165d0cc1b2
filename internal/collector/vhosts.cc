/*
 * Keeps the record of which source each virtual host was seen in. Both record kinds share one
 * template that gathers the distinct non-empty names, and one upsert then stores them: a new pair
 * of vhost and source gets both times, a known pair just a new last_seen.
 */
#include "internal/collector/pass.h"

namespace qv::collector {

namespace {

template <typename Rec>
Status recordFor(store::Conn& c, std::span<const Rec> recs, std::string_view source) {
  if (source.empty() || recs.empty()) return {};
  std::set<std::string_view> vhosts;
  for (const auto& r : recs) {
    if (!r.Vhost.empty()) vhosts.insert(r.Vhost);
  }
  return upsertVhostSources(c, vhosts, source);
}

}  // namespace

Status recordVhostSources(store::Conn& c, std::span<const Record> recs, std::string_view source) {
  return recordFor(c, recs, source);
}

Status recordDeniedVhostSources(store::Conn& c, std::span<const DeniedRecord> recs, std::string_view source) {
  return recordFor(c, recs, source);
}

Status upsertVhostSources(store::Conn& c, const std::set<std::string_view>& vhosts, std::string_view source) {
  if (vhosts.empty()) return {};
  auto st = c.Prepare(
      "INSERT INTO vhost_source (vhost, source, first_seen, last_seen) VALUES (?, ?, qv_now(), qv_now()) "
      "ON CONFLICT(vhost, source) DO UPDATE SET last_seen = qv_now()");
  if (!st) return std::unexpected(st.error());
  for (std::string_view v : vhosts) {
    // One prepared statement serves the whole set, so it is reset before each new binding.
    st->Reset();
    st->BindText(1, v);
    st->BindText(2, source);
    if (auto s = st->Exec(); !s) return s;
  }
  return {};
}

}  // namespace qv::collector
