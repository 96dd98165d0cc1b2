// The whitelist page: the operator's entries beside the automatic baseline.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"
#include "internal/web/pages.h"

namespace qv::web {

namespace {

// Counted in bytes, not characters: a note of three-byte characters keeps 66 of them, 198 bytes,
// because CutUTF8 does not split the next one.
constexpr size_t kNoteMax = 200;

// An entry as typed: an address of 32 or 128 bits, and its prefix length
// when it has one.
struct typedCIDR {
  // In network byte order. An IPv4 address fills the first four bytes and the rest stay zero.
  std::array<unsigned char, 16> addr{};
  int bits = 0;
  // Empty means a bare address was typed, which is kept distinct from /32 or /128: TooWideCIDR
  // lets it through and CanonicalCIDR adds no suffix.
  std::optional<int> prefix;
};

// Tries IPv4 first, then IPv6; inet_pton must accept the whole text before the slash, so
// surrounding blanks or a shortened form such as "10.1" are refused.
std::optional<typedCIDR> parseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string addr(text.substr(0, slash));
  typedCIDR c;
  if (inet_pton(AF_INET, addr.c_str(), c.addr.data()) == 1) {
    c.bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), c.addr.data()) == 1) {
    c.bits = 128;
  } else {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) return c;
  const std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  c.prefix = std::stoi(std::string(len));
  if (*c.prefix > c.bits) return std::nullopt;
  return c;
}

// IPv6 ranges that carry every IPv4 address at a fixed place, right after
// their own prefix: IPv4-mapped (::ffff:0:0/96), IPv4-compatible (::/96), the
// NAT64 well-known prefix (64:ff9b::/96) and 6to4 (2002::/16).
struct ipv4Embedding {
  std::array<unsigned char, 16> prefix;
  int len;
};
// Bytes left out of an initializer are zero, so the empty one stands for ::/96. Lengths are in
// bits and must end where the embedded IPv4 address begins, since embeddedIPv4Prefix subtracts
// them.
constexpr ipv4Embedding kIPv4Embeddings[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},
    {{}, 96},
    {{0x00, 0x64, 0xff, 0x9b}, 96},
    {{0x20, 0x02}, 16},
};

// Compares the leading bits, highest bit of each byte first: bit 10 is byte 1, mask 0x20. With
// bits at 0 nothing is compared and the result is true.
bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// The shortest IPv4 prefix an IPv6 range covers through the embeddings it
// meets: a range inside one holds the IPv4 addresses its remaining prefix
// bits name, a range around one holds all of IPv4. 32 when it meets none.
int embeddedIPv4Prefix(const std::array<unsigned char, 16>& addr, int prefix) {
  int widest = 32;
  for (const auto& e : kIPv4Embeddings) {
    if (samePrefix(addr, e.prefix, std::min(prefix, e.len))) widest = std::min(widest, std::max(0, prefix - e.len));
  }
  return widest;
}

}  // namespace

bool ValidCIDR(std::string_view text) { return parseCIDR(text).has_value(); }

// Returns false for text that does not parse as well as for a bare address, so false does not mean
// valid; WhitelistAdd calls ValidCIDR first.
bool TooWideCIDR(std::string_view text) {
  const auto c = parseCIDR(text);
  if (!c || !c->prefix) return false;
  if (c->bits == 32) return *c->prefix < kMinPrefixV4;
  // An IPv6 range must pass both limits. 2002::/20 has a prefix of 20, yet it leaves only 4 bits
  // of IPv4 prefix, and that 4 is what gets compared with kMinPrefixV4.
  return *c->prefix < kMinPrefixV6 || embeddedIPv4Prefix(c->addr, *c->prefix) < kMinPrefixV4;
}

// Rebuilds the text from the parsed bytes, so case, zero runs and leading zeros in the length stop
// mattering: "2001:DB8:0::1/064" becomes "2001:db8::1/64". Text that does not parse comes back
// unchanged.
std::string CanonicalCIDR(std::string_view text) {
  const auto c = parseCIDR(text);
  if (!c) return std::string(text);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(c->bits == 32 ? AF_INET : AF_INET6, c->addr.data(), buf, sizeof buf)) return std::string(text);
  std::string out = buf;
  if (c->prefix) out += "/" + std::to_string(*c->prefix);
  return out;
}

std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[n] is the first byte to be dropped; if it is a continuation byte, the cut would fall inside
  // a character.
  size_t n = max;
  // Step back over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

void HandlerContext::Whitelist(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  PageData d;
  std::vector<PageData> rows;
  (void)rdb->Query("SELECT id, ip_cidr, note, created_at FROM whitelist_ip ORDER BY id", {},
                   [&](const store::Row& row) {
                     const std::string entry = row.Text(1);
                     rows.push_back(PageData()
                                        .Set("ID", std::to_string(row.Int(0)))
                                        .Set("CIDR", entry)
                                        .Set("Note", row.Text(2))
                                        .Set("CreatedAt", row.Text(3))
                                        .Set("Confirm", i18n::Tf(lang, "確定將 %v 移出白名單？", entry)));
                   });
  // Has to be read before rows is moved from on the next line.
  d.Flag("NoRows", rows.empty());
  d.lists["Rows"] = std::move(rows);
  std::vector<blocker::WhitelistEntry> seen;
  for (const auto& e : blocker::BaselineWhitelist(rdb, cfg)) {
    // An entry equal to one already shown is skipped, and hidden ones never reach seen, so
    // NoBaseline is also set when every baseline entry is hidden.
    if (e.Hidden() || std::find(seen.begin(), seen.end(), e) != seen.end()) continue;
    seen.push_back(e);
    d.lists["Baseline"].push_back(
        PageData().Set("CIDR", e.CIDR).Set("Source", i18n::T(lang, webui::WhitelistSourceLabel(e.Source))));
  }
  d.Flag("NoBaseline", seen.empty());
  d.Set("ExportHref", ui.URL("/export") + "?type=whitelist");
  d.Set("AddHref", ui.URL("/whitelist_add"));
  d.Set("DeleteHref", ui.URL("/whitelist_delete"));
  render(w, r, "whitelist", i18n::T(lang, "白名單"), std::move(d));
}

// Each outcome leaves a message in the session and redirects to the list page, where the result is
// shown. The order matters: the width test needs text that parses, and only a successful insert is
// written to the audit log.
void HandlerContext::WhitelistAdd(const Request& r, Response& w) const {
  auto s = ui.SessionOf(r);
  auto back = [&] { ui.Redirect(w, r, "/whitelist"); };
  // The session may be null when the check fails, hence the test on s. Further down s is used
  // without one, which relies on a passed check implying a session.
  if (!ui.ActionCheck(r)) {
    if (s) s->Fail("請求已過期，請重試");
    return back();
  }
  const std::string typed = Trimmed(webui::FormValue(r, "ip_cidr"));
  const std::string note = Trimmed(webui::FormValue(r, "note"));
  if (!ValidCIDR(typed)) {
    s->Fail("格式錯誤：請輸入合法的 IP（1.2.3.4）或 CIDR（1.2.3.0/24）");
    return back();
  }
  if (TooWideCIDR(typed)) {
    s->Fail("範圍太大：IPv4 至少要 /8、IPv6 至少要 /16，整片網路加入白名單等於關掉防護");
    return back();
  }
  // One spelling per entry, so the same range typed another way is a duplicate.
  const std::string entry = CanonicalCIDR(typed);
  // A rejected insert, such as a duplicate under a unique constraint, is reported to the operator
  // and ends the request before the audit row.
  if (auto st = db->Exec("INSERT INTO whitelist_ip (ip_cidr, note) VALUES (?, ?)", {entry, CutUTF8(note, kNoteMax)});
      !st) {
    s->Fail("新增失敗（可能已存在）：%v", {st.error()});
    return back();
  }
  (void)db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (?, ?, ?, ?, ?)",
                 {s->UserID, "whitelist_add", entry, note, webui::ClientIP(r)});
  s->Flash("已加入白名單：%v（下一輪偵測 pass 生效；已封鎖的 IP 需另行解封）", {entry});
  back();
}

void HandlerContext::WhitelistDelete(const Request& r, Response& w) const {
  auto s = ui.SessionOf(r);
  auto back = [&] { ui.Redirect(w, r, "/whitelist"); };
  if (!ui.ActionCheck(r)) {
    if (s) s->Fail("請求已過期，請重試");
    return back();
  }
  const auto id = ParseDecimal(webui::FormValue(r, "id"));
  // An id that is not a number changes nothing and returns to the list without a message.
  if (!id) return back();
  // Read before the delete, because the audit row and the message need the text once the row is
  // gone. The first value_or turns a failed query into no value, the second turns no value into an
  // empty string.
  const std::string entry = rdb->QueryText("SELECT ip_cidr FROM whitelist_ip WHERE id = ?", {*id})
                                .value_or(std::nullopt)
                                .value_or("");
  auto n = db->ExecChanges("DELETE FROM whitelist_ip WHERE id = ?", {*id});
  // Zero changes means the row was already gone, for instance after a repeated submit; then
  // nothing is audited or announced.
  if (n && *n > 0) {
    (void)db->Exec("INSERT INTO audit_log (user_id, action, target, client_ip) VALUES (?, ?, ?, ?)",
                   {s->UserID, "whitelist_delete", entry, webui::ClientIP(r)});
    s->Flash("已自白名單移除：%v", {entry});
  }
  back();
}

}  // namespace qv::web
