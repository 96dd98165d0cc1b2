// Generated combined-format access logs for the benchmarks: one day of
// traffic from a fixed set of addresses, mostly ordinary visitors with a few
// scanners, login brute-forcers, crawlers and scripts among them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>

namespace qv::bench {

// Appends `lines` lines stamped evenly (in UTC) from the time `from`
// (inclusive) to `to` (exclusive), from `addresses` client addresses.
// With manyBlocks one address in 55 is a scanner (60 of 3,300) and three
// visitors in eight ask for a secret file now and then (one request in 64),
// so that a day holds a block for about two addresses in five.
inline void writeCombinedLinesBetween(FILE* f, std::mt19937& rng, int64_t lines, std::time_t from, std::time_t to,
                                      int addresses, bool manyBlocks = false) {
  static const char* const pages[] = {"/", "/index.php", "/about", "/search?q=shoes&page=2", "/api/v1/items?id=42",
                                      "/static/app.js", "/images/logo.png", "/css/site.css", "/blog/post-7"};
  static const char* const probes[] = {"/.env", "/wp-login.php", "/phpmyadmin/index.php", "/.git/config",
                                       "/backup.zip", "/cgi-bin/luci", "/server-status", "/db.sql"};
  static const char* const agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "curl/8.4.0",
      "okhttp/4.12.0",
      "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)"};
  static const int statuses[] = {200, 200, 200, 200, 304, 404, 500};
  const int64_t span = to - from;
  std::time_t stamped = -1;
  char when[32] = "";
  for (int64_t i = 0; i < lines; ++i) {
    uint32_t r = rng();
    int host = static_cast<int>(r % static_cast<uint32_t>(addresses));
    if (const std::time_t t = from + static_cast<std::time_t>(i * span / lines); t != stamped) {
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S", &tm);
      stamped = t;
    }
    const char* method = "GET";
    const char* path = pages[(r >> 12) % 9];
    int status = statuses[(r >> 16) % 7];
    const char* agent = agents[host % 3 == 0 ? 0 : host % 3 == 1 ? 1 : (host / 3) % 6];
    if (host % (manyBlocks ? 55 : 100) == 7) {  // scanners
      path = probes[(r >> 12) % 8];
      status = (r >> 16) % 5 == 0 ? 403 : 404;
      agent = agents[3];
    } else if (host % 250 == 3 && (r >> 20) % 2 == 0) {  // login brute force
      method = "POST";
      path = "/wp-login.php";
    } else if (manyBlocks && host % 8 < 3 && (r >> 24) % 64 == 0) {  // a secret file now and then
      path = "/wp-config.php.bak";
      status = 404;
    }
    std::fprintf(f,
                 "198.51.%d.%d - - [%s +0000] \"%s %s HTTP/1.1\" %d %u "
                 "\"https://shop.example/\" \"%s\"\n",
                 host / 250, host % 250, when, method, path, status, (r >> 8) % 50000, agent);
  }
}

// Appends `lines` lines stamped evenly from second `fromSec` (inclusive) to
// `toSec` (exclusive) of 03/Mar/2024, from `addresses` client addresses.
inline void writeCombinedLines(FILE* f, std::mt19937& rng, int64_t lines, int fromSec, int toSec, int addresses) {
  constexpr std::time_t kDay = 1709424000;  // 03/Mar/2024:00:00:00 +0000
  writeCombinedLinesBetween(f, rng, lines, kDay + fromSec, kDay + toSec, addresses);
}

// A new log file at path with `lines` lines over the whole day.
inline void writeCombinedLog(const std::string& path, int64_t lines, int addresses) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::mt19937 rng(42);
  writeCombinedLines(f, rng, lines, 0, 86400, addresses);
  std::fclose(f);
}

}  // namespace qv::bench
