// Test helper: HTTP written and read by hand on plain sockets, for requests
// a client library will not send (a Host of any text, a source address of
// choice) and answers read byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace qv::testing {

// A client socket connected to 127.0.0.1:port from the loopback address
// `from` (any 127.x.y.z), as another machine would be; -1 when it fails.
inline int connectFrom(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sent on fd until it closed the connection (waiting at
// most `limit` for each read); closes fd.
inline std::string answerOn(int fd, std::chrono::seconds limit = std::chrono::seconds(10)) {
  timeval tv{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// One exchange on a fresh connection: sends text, returns what the server
// sent until it closed the connection (at most 10 s).
inline std::string rawHTTP(int port, const std::string& text) {
  const int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return "<no connection>";
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return answerOn(fd);
}

// A GET of path with the Host given, the connection closed after it.
inline std::string rawGet(int port, const std::string& path, const std::string& host = "127.0.0.1") {
  return rawHTTP(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

inline int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

// The value of an answer's header ("<none>" without one).
inline std::string headerOf(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      return std::string(TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return "<none>";
}

}  // namespace qv::testing
