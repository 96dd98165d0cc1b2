// Value helpers of the page views that read the rules, map and firewall
// tables, and the virtual-host link.
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/geomap/geomap.h"
#include "internal/rules/rules.h"
#include "internal/web/web.h"

namespace qv::web {

std::string RuleName(std::string_view code) { return rules::DisplayName(code); }

// Two lookups in a row, code to category and category to label. A code with no category counts as
// "other", and a category with no label is shown under its own key, so an incomplete table still
// gives some text.
std::string RuleCategoryLabel(std::string_view code) {
  const auto& cats = rules::RuleCategory();
  auto c = cats.find(code);
  const std::string cat = c == cats.end() ? "other" : c->second;
  const auto& labels = rules::CategoryLabels();
  auto l = labels.find(cat);
  return l == labels.end() ? cat : l->second;
}

std::string SourceLabel(std::string_view source) { return rules::SourceName(source); }

// An empty list still gives one entry, the name for the empty source, so callers can rely on at
// least one label.
std::vector<std::string> SourceLabels(std::string_view list) {
  std::vector<std::string> out;
  for (const auto& part : SplitCommaList(list)) out.push_back(rules::SourceName(part));
  if (out.empty()) out.push_back(rules::SourceName(""));
  return out;
}

std::string CountryName(std::string_view code) { return geomap::CountryName(code); }

// True when a block is older than the oldest one the firewall loaded. With EnforcedSince at 10:00,
// a block from 09:59 gives true and one from 10:00 gives false. A time that doesn't parse gives
// false.
bool NotEnforced(const std::optional<std::string>& blockedAt, std::string_view fallback) {
  const auto st = blocker::Status();
  // A default TimePoint means no cutoff is known, so nothing can be judged older than it.
  if (!st.Truncated || st.EnforcedSince == TimePoint{}) return false;
  const std::string_view when = blockedAt && !blockedAt->empty() ? std::string_view(*blockedAt) : fallback;
  auto t = ParseLocal(when);
  return t && *t < st.EnforcedSince;
}

// The tests run from most to least specific: a dot means a full host name, digits alone mean a
// port on the numeric host, and anything else is a label under the domain. When the needed setting
// is blank, the bare host comes back without a scheme or the suffix.
std::string VhostURL(const config::Config& cfg, std::string_view hostIn, std::string_view suffix) {
  const std::string domain = Trimmed(cfg.Get("web", "vhost_domain", ""));
  const std::string numeric = Trimmed(cfg.Get("web", "vhost_numeric_host", ""));
  const std::string host = AsciiLower(TrimSpace(hostIn));
  if (host.empty()) return "";
  if (host.find('.') != std::string::npos) return "https://" + host + std::string(suffix);
  if (host.find_first_not_of("0123456789") == std::string::npos) {
    return numeric.empty() ? host : "http://" + numeric + ":" + host + std::string(suffix);
  }
  return domain.empty() ? host : "https://" + host + "." + domain + std::string(suffix);
}

}  // namespace qv::web
