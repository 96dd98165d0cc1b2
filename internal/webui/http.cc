// Request and response helpers shared by the renderer and the pages.
#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>

#include "internal/base/strings.h"
#include "internal/webui/cookies.h"
#include "internal/webui/webui.h"

namespace qv::webui {

namespace {

// A missing name and an empty value both give an empty string. The parser is in httplib's detail
// namespace, not its public interface, so check this call when the library changes.
std::string firstParam(const std::string& text, std::string_view name) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

bool isLoopback(std::string_view addr) {
  std::string a(addr);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Byte 12 is the first byte of the embedded IPv4 address, so the same 127/8 test applies.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::string RequestURI(const Request& r) { return r.target.empty() ? r.path : r.target; }

std::string QueryValue(const Request& r, std::string_view name) {
  const std::string uri = RequestURI(r);
  const size_t q = uri.find('?');
  if (q == std::string::npos) return "";
  return firstParam(uri.substr(q + 1), name);
}

std::string FormValue(const Request& r, std::string_view name) {
  if (r.method != "POST") return "";
  if (r.is_multipart_form_data()) {
    auto it = r.files.find(std::string(name));
    return it == r.files.end() ? std::string() : it->second.content;
  }
  const std::string ct = AsciiLower(r.get_header_value("Content-Type"));
  // A prefix test, because a charset parameter may follow the type.
  if (!HasPrefix(ct, "application/x-www-form-urlencoded")) return "";
  return firstParam(r.body, name);
}

std::optional<std::string> Cookie(const Request& r, std::string_view name) {
  // A request may carry several Cookie headers; the first one that has the name wins.
  for (size_t i = 0, n = r.get_header_value_count("Cookie"); i < n; ++i) {
    if (auto v = CookieValue(r.get_header_value("Cookie", i), name)) return v;
  }
  return std::nullopt;
}

std::string ClientIPFrom(std::string_view peer, std::string_view forwardedFor) {
  std::string_view p = peer;
  if (p.size() >= 2 && p.front() == '[' && p.back() == ']') p = p.substr(1, p.size() - 2);
  // The forwarded header counts only when the peer is this host, as with a local proxy. Its last
  // entry is used, being the one the nearest proxy adds: "a, b" yields b if b parses as an IP
  // address; otherwise the peer is returned.
  if (isLoopback(p) && !forwardedFor.empty()) {
    const size_t comma = forwardedFor.rfind(',');
    const std::string last(TrimSpace(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1)));
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, last.c_str(), buf) == 1 || inet_pton(AF_INET6, last.c_str(), buf) == 1) return last;
  }
  return std::string(p);
}

std::string ClientIP(const Request& r) {
  return ClientIPFrom(r.remote_addr, r.get_header_value("X-Forwarded-For"));
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127, so a UTF-8 é becomes %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> kv) {
  // A stable sort keeps repeated keys in their given order: b=1, a=2, b=0 becomes a=2&b=1&b=0.
  std::stable_sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

void SetLocation(Response& w, std::string_view url) {
  // The headers are a multimap: emplace alone would add a second Location beside an earlier one.
  w.headers.erase("Location");
  w.headers.emplace("Location", std::string(url));
}

void Found(Response& w, std::string_view url) {
  w.status = 302;
  SetLocation(w, url);
}

void NotFound(Response& w) {
  w.status = 404;
  w.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace qv::webui
