// Package-private: what every exchange of this package sets up on its
// libcurl handle, and how a transport failure is named.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpc/httpc.h"

namespace qv::httpc {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A new handle (null when libcurl cannot make one), libcurl set up first.
Handle newHandle();

// url, http and https only, no redirects, certificates verified (against
// opt.caFile when set), the time limit of the whole exchange, no signals,
// errbuf (CURL_ERROR_SIZE bytes) for the cause. url must outlive the
// exchange.
void setCommon(CURL* c, const std::string& url, const Options& opt, char* errbuf);

// "<verb> <url>: <class>: <detail>" for a failed perform.
Error transportError(std::string_view verb, std::string_view url, CURL* c, CURLcode rc, const char* errbuf);

}  // namespace qv::httpc
