// Download: one GET whose body is streamed into a file descriptor.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/httpc/exchange.h"
#include "internal/httpc/httpc.h"

namespace qv::httpc {

namespace {

struct stream {
  CURL* h = nullptr;
  int fd = -1;
  size_t max = 0;
  size_t written = 0;
  bool checked = false;  // the status and the announced length were looked at
  bool skip = false;     // not a 200 answer: the body is not kept
  bool tooLarge = false;
  int writeErrno = 0;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<stream*>(user);
  const size_t len = size * n;
  if (!s->checked) {
    s->checked = true;
    long status = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &status);
    s->skip = status != 200;
    curl_off_t announced = -1;
    if (!s->skip && curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > static_cast<curl_off_t>(s->max)) {
      s->tooLarge = true;
      return 0;
    }
  }
  if (s->skip) return 0;  // only the status is wanted; the rest is never read
  if (len > s->max - s->written) {
    s->tooLarge = true;
    return 0;
  }
  for (size_t off = 0; off < len;) {
    ssize_t w = ::write(s->fd, data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->writeErrno = errno;
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  s->written += len;
  return len;
}

}  // namespace

Result<Download> DownloadTo(std::string_view url, int fd, size_t maxBytes, const Options& opt) {
  Handle h = newHandle();
  if (!h) return Failf("get {}: cannot start a request", WithoutUserInfo(url));
  const std::string u(url);
  stream s{.h = h.get(), .fd = fd, .max = maxBytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  setCommon(h.get(), u, opt, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &s);
  CURLcode rc = curl_easy_perform(h.get());
  if (s.tooLarge) return Failf("answer larger than {} bytes", maxBytes);
  if (s.writeErrno != 0) return Failf("write: {}", std::strerror(s.writeErrno));
  Download d;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &d.Status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s.skip)) {
    return std::unexpected(transportError("get", url, h.get(), rc, errbuf));
  }
  d.Bytes = s.written;
  return d;
}

}  // namespace qv::httpc
