#include "internal/httpc/httpc.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qv::httpc {

namespace {

struct sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<sink*>(user);
  const size_t len = size * n;
  const size_t room = s->max - s->body.size();
  if (len > room) {
    s->body.append(data, room);
    s->truncated = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

Result<Response> Get(std::string_view url, const Options& opt) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Failf("get {}: cannot start a request", url);
  const std::string u(url);
  sink s;
  s.max = opt.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, u.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s.truncated)) {
    return Failf("get {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  Response r;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.Status);
  r.Body = std::move(s.body);
  r.Truncated = s.truncated;
  return r;
}

}  // namespace qv::httpc
