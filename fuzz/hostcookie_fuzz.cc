// The console's reading of a request's Host and Cookie headers. A Host is
// taken only as exactly host[:port]: what is taken writes back to the very
// text it came from, names one host a browser reads the same way in the
// console's own address, and carries no character that could start user
// information, a path, a query or a fragment. A cookie's value never
// reaches past its own pair, and a header built from known pairs gives back
// the first value of the name asked for.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/web/hostport.h"
#include "internal/webui/cookies.h"

using qv::fuzz::check;

namespace {

void checkHost(std::string_view in) {
  const auto hp = qv::web::ParseHost(in);
  if (!hp) return;
  check(hp->Text() == in, "an accepted Host writes back to itself", in);
  for (unsigned char c : hp->host) {
    check(c > 0x20 && c < 0x7f, "no blank or control character in the host", in);
    check(std::string_view("@/?#\\%[]").find(static_cast<char>(c)) == std::string_view::npos,
          "no delimiter in the host", in);
  }
  check(!hp->host.empty(), "a host is never empty", in);
  check(hp->ipv6 || hp->host.find(':') == std::string::npos, "only an IPv6 address holds a colon", in);
  if (hp->ipv6) {
    in6_addr a;
    check(inet_pton(AF_INET6, hp->host.c_str(), &a) == 1, "a bracketed host is an IPv6 address", in);
  } else {
    check(hp->host.size() <= 254, "a name fits DNS", in);
  }
  check(!hp->port.empty() || in.back() != ':', "no empty port", in);
  check(hp->port.size() <= 5 && hp->port.find_first_not_of("0123456789") == std::string::npos,
        "a port is decimal digits", in);
  if (!hp->port.empty()) check(std::stoul(hp->port) <= 65535, "a port fits 16 bits", in);

  // The console's address as a browser reads it: the authority ends at the
  // first of "/?#\", user information ends at an "@". It is the host taken.
  const std::string url = "http://" + hp->Text() + "/hub_return";
  const std::string_view rest = std::string_view(url).substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  check(authority == hp->Text(), "the console's address names the parsed host", url);
  check(authority.find('@') == std::string_view::npos, "no user information", url);

  const auto again = qv::web::ParseHost(hp->Text());
  check(again && again->host == hp->host && again->port == hp->port && again->ipv6 == hp->ipv6,
        "parsing the written Host again gives the same parts", in);
  const std::string name = hp->Name();
  check(name.empty() || name.back() != '.' || hp->ipv6, "a compared name has no trailing dot", in);
}

// Keeps the bytes a cookie name or value may hold here (no separator, no
// blank, no quote), so a header made of them has a known meaning.
std::string token(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && std::string_view(";=\",\\").find(static_cast<char>(c)) == std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void checkCookies(std::string_view in) {
  // Any header: a value found stays inside its pair.
  for (std::string_view name : {"session_id", "quorvane_signin", "quorvane_link", ""}) {
    if (auto v = qv::webui::CookieValue(in, name)) {
      check(v->find(';') == std::string::npos, "a value stays inside its pair", in);
      check(in.find(*v) != std::string_view::npos, "a value is text of the header", in);
    }
  }
  // A header made of known pairs: the input split at its first two bytes
  // 0x01 into the wanted name, its value and another cookie's name.
  const size_t a = in.find('\x01');
  const size_t b = a == std::string_view::npos ? a : in.find('\x01', a + 1);
  if (b == std::string_view::npos) return;
  const std::string name = token(in.substr(0, a));
  const std::string value = token(in.substr(a + 1, b - a - 1));
  const std::string other = token(in.substr(b + 1));
  if (name.empty() || other.empty() || other == name) return;
  const std::string header = other + "=x; " + other + name + "=y; " + name + "=" + value + "; " + name + "=second";
  const auto got = qv::webui::CookieValue(header, name);
  check(got && *got == value, "the first pair of the name is found, whole", header);
  const auto quoted = qv::webui::CookieValue(name + "=\"" + value + "\"", name);
  check(quoted && *quoted == value, "one pair of quotes is removed", value);
  check(!qv::webui::CookieValue(other + name + "=y", name), "a longer name does not match", header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkHost(in);
  checkCookies(in);
  return 0;
}
