// Proxy attribution: when most of a virtual host's recent requests come from
// addresses the firewall never blocks, a proxy in front of the web server
// hides the visitors, and no request of that host can lead to a detection.
// The verdict goes to the settings table; two standing warnings tell the
// operator what to change.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/collector/discover.h"
#include "internal/standing/standing.h"

namespace qv::collector {

namespace {

// These stand in when the setting is empty, unreadable or out of range, so a typing error in the
// configuration never stops the check.
constexpr auto kDefaultWindow = std::chrono::hours(24);
constexpr double kDefaultRatio = 0.8;

// Whether text is an address the firewall never blocks; nullopt when it is
// no address at all.
std::optional<bool> neverBlocked(const std::string& text) {
  std::array<uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return blocker::IsPrivateNet(std::span(buf.data(), 4));
  if (::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return blocker::IsPrivateNet(buf);
  return std::nullopt;
}

// A stored setting wins over the config key. Empty text gives the default silently, while
// unreadable, zero or negative text gives it with a warning, so callers always get a positive
// window.
std::chrono::nanoseconds windowSetting(store::DB& db, const config::Config& cfg) {
  std::string text = settingOrConfig(&db, cfg, "weblog.attribution_window", "collector", "weblog_attribution_window");
  if (text.empty()) return kDefaultWindow;
  auto d = ParseDuration(text);
  if (!d || d->count() <= 0) {
    log::Printf("WARN [weblog] cannot read weblog_attribution_window {}, keeping {}", Quote(text),
                DurationText(kDefaultWindow));
    return kDefaultWindow;
  }
  return *d;
}

double ratioSetting(store::DB& db, const config::Config& cfg) {
  std::string text = settingOrConfig(&db, cfg, "weblog.attribution_ratio", "collector", "weblog_attribution_ratio");
  if (text.empty()) return kDefaultRatio;
  std::string_view t = TrimSpace(text);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end check refuses trailing text such as "0.8x". The range test is written as a negation so
  // that "nan", which from_chars accepts, fails it too.
  if (ec != std::errc() || end != t.data() + t.size() || !(v > 0 && v <= 1)) {
    log::Printf("WARN [weblog] cannot read weblog_attribution_ratio {}, keeping {:.2f}", Quote(text), kDefaultRatio);
    return kDefaultRatio;
  }
  return v;
}

}  // namespace

Result<std::vector<vhostAttribution>> attributionScan(store::DB& db, std::chrono::nanoseconds window) {
  // The limit is bound as local-time text, so the comparison holds only while req_time is stored
  // in that same form.
  std::string since = FormatLocal(Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(window));
  std::map<std::string, vhostAttribution> byHost;
  auto s = db.Query("SELECT vhost, client_ip, COUNT(*) FROM access_log WHERE req_time >= ? GROUP BY vhost, client_ip",
                    {since}, [&](const store::Row& r) {
                      // The grouping gives one row per host and address pair, so a host's tally
                      // builds up over several calls.
                      std::string vhost = r.Text(0);
                      std::string addr = r.Text(1);
                      int64_t count = r.Int(2);
                      auto& t = byHost[vhost];
                      t.vhost = vhost;
                      t.total += count;
                      auto never = neverBlocked(addr);
                      if (!never || !*never) return;
                      t.unblockable += count;
                      // On equal counts the address met first stays.
                      if (count > t.topCount) {
                        t.topAddr = addr;
                        t.topCount = count;
                      }
                    });
  if (!s) return std::unexpected(s.error());
  std::vector<vhostAttribution> out;
  for (auto& [k, v] : byHost) out.push_back(std::move(v));
  // classifyAttribution stops at the first host that qualifies, so this order makes the reported
  // host the one with the highest ratio, and the lower name on a tie.
  std::stable_sort(out.begin(), out.end(), [](const vhostAttribution& a, const vhostAttribution& b) {
    if (a.ratio() != b.ratio()) return a.ratio() > b.ratio();
    return a.vhost < b.vhost;
  });
  return out;
}

// Gives "ok" when at least one host had enough rows and none reached the threshold, "unknown" when
// no host had enough. offender is written only for "proxied" and points into tallies, which must
// therefore outlive its use.
std::string classifyAttribution(const std::vector<vhostAttribution>& tallies, double threshold,
                                const vhostAttribution** offender) {
  bool judged = false;
  for (const auto& t : tallies) {
    // Without this floor a host with a single request from a private address could decide the
    // verdict.
    if (t.total < kAttributionMinRows) continue;
    judged = true;
    if (t.ratio() >= threshold) {
      if (offender) *offender = &t;
      return "proxied";
    }
  }
  return judged ? "ok" : "unknown";
}

// Names are compared exactly. When both server families run, or neither, it is unclear which one
// to change, so {"httpd", "nginx"} gets the general advice.
std::string_view adviceFor(const std::vector<std::string>& webProcs) {
  bool apache = false, nginx = false;
  for (const auto& p : webProcs) {
    if (p == "httpd" || p == "apache" || p == "apache2") apache = true;
    if (p == "nginx" || p == "openresty") nginx = true;
  }
  if (nginx && !apache) return kKeyAdviceNginx;
  if (apache && !nginx) return kKeyAdviceApache;
  return kKeyAdviceOther;
}

// The two slots are raised together, so they are cleared together; otherwise advice could stand
// without its warning.
void clearProxiedBanner() {
  standing::Set(standing::kWeblogProxied, "");
  standing::Set(standing::kWeblogProxiedAdvice, "");
}

void runAttribution(store::DB& db, const config::Config& cfg, std::string_view state,
                    const std::vector<std::string>& webProcs) {
  if (state != "S1" && state != "S2") {
    (void)writeSetting(db, "weblog.attribution", "unknown");
    // A warning raised by an earlier run must not outlast the state it was judged in.
    clearProxiedBanner();
    return;
  }
  auto start = std::chrono::steady_clock::now();
  auto window = windowSetting(db, cfg);
  double threshold = ratioSetting(db, cfg);
  auto tallies = attributionScan(db, window);
  if (!tallies) {
    // A failed query proves nothing either way, so the old warning goes and the verdict becomes
    // "unknown".
    clearProxiedBanner();
    (void)writeSetting(db, "weblog.attribution", "unknown");
    log::Printf("ERROR [weblog] cannot examine source addresses: {}", tallies.error().message());
    return;
  }
  const vhostAttribution* offender = nullptr;
  std::string verdict = classifyAttribution(*tallies, threshold, &offender);
  (void)writeSetting(db, "weblog.attribution", verdict);
  log::Printf("INFO [weblog] attribution={} vhosts={} window={} ratio={:.2f} elapsed={}", verdict, tallies->size(),
              DurationText(window), threshold,
              DurationText(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)));
  // This also covers "unknown". Past this point the verdict is "proxied", the one case in which
  // offender has been set.
  if (verdict != "proxied") {
    clearProxiedBanner();
    return;
  }
  const auto& o = *offender;
  standing::Set(standing::kWeblogProxied, kKeyProxied,
                {FmtArg(o.vhost), FmtArg(o.total), FmtArg(o.unblockable), FmtArg(int64_t{o.percent()}),
                 FmtArg(o.topAddr), FmtArg(o.topCount)});
  standing::Set(standing::kWeblogProxiedAdvice, adviceFor(webProcs));
  log::Printf("WARN [weblog] {}: {} of {} rows ({}%) come from {}, which is never blocked; those requests cannot "
              "produce a detection",
              o.vhost, o.unblockable, o.total, o.percent(), o.topAddr);
}

}  // namespace qv::collector
