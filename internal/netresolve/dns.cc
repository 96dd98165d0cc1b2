// The DNS client: one A or AAAA question per UDP datagram to one nameserver,
// read back only on a socket connected to that server, the transaction ID
// checked, every wait bounded. No retries, no TCP, no EDNS.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/netresolve/internal.h"

namespace qv::netresolve {

namespace {

// Reads two bytes in network order, so 0x01 0x2c gives 300. Callers must have checked that at + 1
// is inside the message.
uint16_t be16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// "host" and "port" when the text is "host:port" or "[v6]:port".
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (HasPrefix(s, "[")) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return !port.empty();
  }
  auto colon = s.find(':');
  // Exactly one colon is accepted. Two or more mean a bare IPv6 address, whose last group must not
  // be taken for a port; withPort then adds the brackets.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return !port.empty();
}

// A canonical address text, or "" when text is not a plain address.
std::string canonical(std::string_view text) {
  const std::string t(text);
  uint8_t buf[16];
  char out[INET6_ADDRSTRLEN];
  // Goes through the binary form and back, so different spellings become one: "2001:DB8:0:0::1"
  // comes out as "2001:db8::1".
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out);
  return "";
}

}  // namespace

// Writes each label after its length and ends with a zero byte: "example.com." becomes 7 "example"
// 3 "com" 0. One final dot is dropped; any other empty label, as in "a..b", is an error. A label
// stops at 63 bytes because larger length bytes have another meaning, as skipName shows.
Result<std::vector<uint8_t>> encodeName(std::string_view name) {
  name = TrimSpace(name);
  if (HasSuffix(name, ".")) name.remove_suffix(1);
  if (name.empty()) return Fail("dns: empty name");
  std::vector<uint8_t> out;
  for (const auto& label : Split(name, ".")) {
    if (label.empty() || label.size() > 63) return Failf("dns: bad label {} in {}", Quote(label), Quote(name));
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

Result<std::vector<uint8_t>> buildQuery(std::string_view name, uint16_t qtype) {
  auto wire = encodeName(name);
  if (!wire) return std::unexpected(wire.error());
  // One generator per thread, seeded on first use, so drawing an ID needs no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::vector<uint8_t> m;
  put16(m, static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65535)(rng)));
  put16(m, 0x0100);  // recursion desired
  // The four counts: one question and no answer, authority or additional records. They complete
  // the 12-byte header that the question follows.
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  m.insert(m.end(), wire->begin(), wire->end());
  put16(m, qtype);
  put16(m, 1);  // IN
  return m;
}

// Returns the position just after the name, which may be the end of the message. A compression
// pointer takes two bytes and ends the name; it is not followed, so the loop only moves forward
// and cannot circle. For 3 "com" 0 at position 20 it steps to 24, finds the zero and returns 25.
Result<size_t> skipName(std::span<const uint8_t> msg, size_t pos) {
  for (;;) {
    if (pos >= msg.size()) return Fail("dns: name overruns the message");
    const uint8_t len = msg[pos];
    if (len == 0) return pos + 1;
    if (len >= 192) {
      if (pos + 1 >= msg.size()) return Fail("dns: truncated compression pointer");
      return pos + 2;
    }
    if (len >= 64) return Failf("dns: invalid label length {}", len);
    // This may step past the end; the check at the top of the loop catches it before the next
    // read.
    pos += 1 + len;
  }
}

Result<std::vector<addrBytes>> parseAnswers(std::span<const uint8_t> queryID, std::span<const uint8_t> resp,
                                            uint16_t qtype) {
  if (resp.size() < 12) return Fail("dns: response shorter than a header");
  if (queryID.size() < 2 || resp[0] != queryID[0] || resp[1] != queryID[1]) return Fail("dns: transaction id mismatch");
  if (int rcode = resp[3] & 0x0f; rcode != 0) return Failf("dns: server returned rcode {}", rcode);
  size_t pos = 12;
  for (int q = be16(resp, 4); q > 0; --q) {
    auto end = skipName(resp, pos);
    // The 4 bytes after the name are the question's type and class.
    if (!end || *end + 4 > resp.size()) return Fail("dns: question section overruns the message");
    pos = *end + 4;
  }
  std::vector<addrBytes> out;
  for (int a = be16(resp, 6); a > 0; --a) {
    auto end = skipName(resp, pos);
    if (!end) return std::unexpected(end.error());
    pos = *end;
    // skipName never returns more than the message size, so the subtraction cannot wrap. The 10
    // bytes are type, class, time to live and data length, the last at offset 8.
    if (resp.size() - pos < 10) return Fail("dns: answer header overruns the message");
    const uint16_t type = be16(resp, pos);
    const size_t len = be16(resp, pos + 8);
    pos += 10;
    if (len > resp.size() - pos) return Fail("dns: answer data overruns the message");
    // Other records, such as a CNAME ahead of the addresses, are stepped over by their length.
    if (type == qtype && (len == 4 || len == 16)) out.emplace_back(resp.begin() + pos, resp.begin() + pos + len);
    pos += len;
  }
  // The truncation bit matters only when no address was read; otherwise the addresses found are
  // returned.
  if ((resp[2] & 0x02) && out.empty()) return Fail("dns: response truncated");
  return out;
}

std::string withPort(std::string_view server, uint16_t port) {
  std::string host, p;
  if (splitHostPort(server, host, p)) return std::string(server);
  if (server.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

Result<std::vector<addrBytes>> queryOne(std::string_view server, std::string_view name, uint16_t qtype,
                                        std::chrono::milliseconds limit) {
  auto query = buildQuery(name, qtype);
  if (!query) return std::unexpected(query.error());
  std::string host, port;
  if (!splitHostPort(withPort(server), host, port)) return Failf("dns: bad server address {}", Quote(server));

  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric only: a host name as server fails here at once and does not start a lookup of its own.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai); rc != 0) {
    return Failf("dns: server {}: {}", Quote(server), gai_strerror(rc));
  }
  const int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(ai);
    return Failf("dns: socket: {}", std::strerror(errno));
  }
  // Closes the socket on every return from here on.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  // A datagram socket connects without waiting; connected, it takes replies
  // from that server only.
  const int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(ai);
  if (rc != 0) return Failf("dns: connect {}: {}", withPort(server), std::strerror(errno));

  // Fixed once on a clock that never jumps, so interrupted waits use up the same limit and do not
  // start it afresh.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (send(fd, query->data(), query->size(), 0) != static_cast<ssize_t>(query->size())) {
    return Failf("dns: send to {}: {}", withPort(server), std::strerror(errno));
  }
  std::vector<uint8_t> buf(4096);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("dns: no answer from {} within {} ms", withPort(server), limit.count());
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Failf("dns: poll: {}", std::strerror(errno));
    // Goes back to the deadline check, which produces the timeout error.
    if (ready == 0) continue;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return Failf("dns: read from {}: {}", withPort(server), std::strerror(errno));
    // The first datagram settles the query: if parseAnswers rejects it, that error is returned and
    // no further reply is awaited.
    return parseAnswers(std::span(query->data(), 2), std::span(buf.data(), static_cast<size_t>(n)), qtype);
  }
}

Result<std::vector<addrBytes>> lookup(std::string_view server, std::string_view name,
                                      std::chrono::milliseconds limit) {
  std::vector<addrBytes> out;
  std::optional<Error> first;
  // IPv4 addresses come first in the result. Each question has the full limit, so with 2000 ms a
  // silent server costs about 4000 ms.
  for (uint16_t t : {kTypeA, kTypeAAAA}) {
    auto r = queryOne(server, name, t, limit);
    if (!r) {
      if (!first) first = r.error();
      continue;
    }
    out.insert(out.end(), r->begin(), r->end());
  }
  // An error counts only when no address was found. Two answers without addresses give an empty
  // list and no error.
  if (out.empty() && first) return std::unexpected(*first);
  return out;
}

std::vector<std::string> nameservers(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened gives an empty list, not an error.
  while (in && std::getline(in, line)) {
    if (line.size() > 65536) break;
    auto t = TrimSpace(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    std::vector<std::string> fields;
    // Splits on spaces and then on tabs and drops the empty pieces, so any mix of the two
    // separates fields.
    for (auto& f : Split(std::string(t), " ")) {
      for (auto& g : Split(f, "\t")) {
        if (!g.empty()) fields.push_back(g);
      }
    }
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    // Entries that are not plain addresses are left out, among them IPv6 ones with a zone such as
    // "fe80::1%eth0".
    if (auto c = canonical(fields[1]); !c.empty()) out.push_back(c);
  }
  return out;
}

}  // namespace qv::netresolve
