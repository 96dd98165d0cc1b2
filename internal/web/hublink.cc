// Linking an unpaired host to the operator's hub account in one click: the
// /hub_link action, the pending link the sign-in page keeps offering, the
// claim half of /hub_return and the words shown when a claim fails.
//
// A host that is already bound refuses both halves: otherwise anyone who
// reaches the console could link it to their own account, replace its API key
// and sign in with the grant that comes with the claim.
#include <sodium.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/web/handlers.h"
#include "internal/web/hublink.h"

namespace qv::web {

namespace {

constexpr auto kPendingFor = std::chrono::minutes(15);
constexpr size_t kFailureBytes = 200;
constexpr std::string_view kPendingURL = "console.pending_link_url";
constexpr std::string_view kPendingUntil = "console.pending_link_until";
// The token of the browser that started the pending link, also its cookie's
// value.
constexpr std::string_view kPendingOwner = "console.pending_link_owner";
constexpr std::string_view kLinkCookie = "quorvane_link";
constexpr std::string_view kAlreadyBound = "這台主機已綁定帳號；要改綁請先在系統設定解除綁定";

void logLine(std::string_view line) { log::Line(line); }

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<std::string> URLHostPort(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) return std::nullopt;
  }
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  if (colon == 0) return std::nullopt;  // a scheme cannot be empty
  // Without a scheme the text is a path: it names no host.
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return std::string();
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!HasPrefix(rest, "//")) return std::string();  // "mailto:x", "null": no authority
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
  }
  return std::string(authority);
}

std::string linkFailureMessage(const Status& err) {
  const std::string text = err ? std::string() : Trimmed(err.error().message());
  if (text.empty()) return "綁定失敗，請回到主控台再試一次";
  if (text.find("hub 拒絕了這次加入") == std::string::npos) return "無法完成綁定：連不上 Hub，請確認網路後再試一次";
  return CutBytes(text, kFailureBytes);
}

bool HandlerContext::sameOrigin(const Request& r) const {
  const auto parsed = requestHost(r);
  if (!parsed) return false;
  const std::string host = parsed->Text();
  for (const char* header : {"Origin", "Referer"}) {
    const std::string v = r.get_header_value(header);
    if (v.empty()) continue;
    auto hp = URLHostPort(v);
    return hp && *hp == host;
  }
  return true;
}

bool HandlerContext::startedLink(const Request& r) const {
  const std::string owner = setting(kPendingOwner);
  const std::string mine = webui::Cookie(r, kLinkCookie).value_or("");
  return !owner.empty() && mine.size() == owner.size() && sodium_memcmp(mine.data(), owner.data(), owner.size()) == 0;
}

std::pair<std::string, std::chrono::nanoseconds> HandlerContext::pendingLink(const Request& r) const {
  // Offered only to the browser that started it: anyone else who reaches
  // the sign-in page would otherwise confirm a link someone else made.
  if (!startedLink(r)) return {"", std::chrono::nanoseconds(0)};
  const std::string url = Trimmed(setting(kPendingURL));
  auto until = ParseRFC3339(setting(kPendingUntil));
  const TimePoint now = Now();
  if (url.empty() || !until || *until <= now) return {"", std::chrono::nanoseconds(0)};
  return {url, *until - now};
}

void HandlerContext::clearPendingLink() const {
  (void)agent::putSettingsTogether(*db, {{kPendingURL, ""}, {kPendingUntil, ""}, {kPendingOwner, ""}});
}

agent::LinkParams HandlerContext::linkParams(std::string text) const {
  std::string uid = agentUID();
  if (uid.empty()) uid = agent::DefaultUID();
  agent::LinkParams p;
  p.db = db;
  p.cfg = &cfg;
  p.hubURL = agent::HostURL(rdb, &cfg);
  p.agentUID = uid;
  p.text = std::move(text);
  p.version = version;
  p.lg = logLine;
  p.env = hub;
  return p;
}

void HandlerContext::HubLinkStart(const Request& r, Response& w) const {
  // A link is started by the button's form only: a link, an image or a
  // prefetch must not register one.
  if (r.method != "POST") return webui::Found(w, "/login");
  if (!sameOrigin(r)) {
    log::Printf("WARNING: [console] link start refused: cross-origin request from {}",
                Quote(r.get_header_value("Origin") + r.get_header_value("Referer")));
    return renderLoginErrorTitled(w, r, "", "請從本機主控台的頁面操作");
  }
  if (isBound()) {
    log::Line("WARNING: [console] link start refused: this host is already bound");
    return renderLoginErrorTitled(w, r, "", kAlreadyBound);
  }
  const auto console = consoleURL(r);
  if (!console) return badHost(w);
  auto slot = exchanges->Take();
  if (!slot) return hubBusy(w, r);
  auto owner = webui::GenerateToken();
  auto url = owner ? agent::LinkStart(linkParams(*console + base + "/hub_return"))
                   : Result<std::string>(std::unexpected(owner.error()));
  if (!url) {
    log::Printf("WARNING: [console] link start: {}", url.error().message());
    return renderLoginErrorTitled(w, r, "", "無法向 Hub 註冊這台主機，請確認 Hub 位址是否正確");
  }
  const std::string until = FormatRFC3339Local(Now() + kPendingFor);
  (void)agent::putSettingsTogether(*db, {{kPendingURL, *url}, {kPendingUntil, until}, {kPendingOwner, *owner}});
  ui.SetConsoleCookie(w, r, kLinkCookie, *owner, static_cast<int>(std::chrono::seconds(kPendingFor).count()));
  webui::Found(w, *url);
}

void HandlerContext::finishLink(Response& w, const Request& r, const std::string& claim,
                                const std::string& grant) const {
  if (isBound()) {
    log::Line("WARNING: [console] link claim refused: this host is already bound");
    return renderLoginErrorTitled(w, r, "", kAlreadyBound);
  }
  // The claim (and the grant with it) counts only in the browser that
  // started the link, and is refused there before the hub is asked.
  if (!startedLink(r)) {
    log::Line("WARNING: [console] link claim refused: this browser did not start the link");
    return refuseReturn(w, r, 403, "這個瀏覽器沒有開始這次綁定，請回到主控台重新綁定");
  }
  auto slot = exchanges->Take();
  if (!slot) return hubBusy(w, r);
  const agent::LinkParams p = linkParams(claim);
  if (auto st = agent::LinkClaim(p); !st) {
    log::Printf("WARNING: [console] link claim: {}", st.error().message());
    return renderLoginErrorTitled(w, r, "", linkFailureMessage(st));
  }
  std::string uid = agentUID();
  if (uid.empty()) uid = p.agentUID;
  log::Printf("INFO: [console] joined a hub as {}", uid);
  clearPendingLink();
  if (!grant.empty()) {
    auto who = exchangeGrant(grant);
    if (who) {
      const auto& [userID, username, lang] = *who;
      return startHubSession(w, r, userID, username, lang);
    }
    log::Printf("WARNING: [console] sign-in grant after join: {}", who.error().message());
  }
  HubLoginStart(r, w);
}

}  // namespace qv::web
