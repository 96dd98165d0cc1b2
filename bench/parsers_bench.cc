// Log line parsers: lines per second and heap bytes allocated per line, on a
// generated but realistic mix of lines for each parser.
//
// Two figures per access parser: parsing into one record reused from line to
// line (what the collection pass does with its batch slots) and into a fresh
// record per line (every string field that outgrows the small-string buffer
// is a heap allocation). The RE2 reference parser is measured too, to show
// what the hand-written scanners buy.
//
// Counters: items_per_second = lines per second; bytes_per_line and
// allocs_per_line = heap use per line (operator new is counted).
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"

// ---- Heap accounting ------------------------------------------------------------

// The replacement operator delete frees what the replacement operator new
// took from malloc; g++ 12 cannot see that they are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts every call of the plain operator new in the process, builds synthetic log lines for each
// parser, and times the parsers one line at a time. Each benchmark generates its lines once into a
// static vector and hands them to run(), which cycles through them, reads the two heap totals
// before and after the timed loop, and reports the difference per line. The generators use fixed
// seeds or plain counters, so the input is the same on each run. main() sets the time zone before
// any benchmark starts.
std::atomic<uint64_t> g_allocs{0};
// Sums the sizes requested, not what malloc really sets aside. Frees never lower either total, so
// a difference between two readings is heap traffic, not memory still in use.
std::atomic<uint64_t> g_bytes{0};
}  // namespace

// Replacement allocation functions must stand at global scope, which is why the unnamed namespace
// is closed above and reopened below. The default operator new[] forwards here, so arrays are
// counted as well; the over-aligned forms are not replaced and go uncounted.
void* operator new(size_t n) {
  // Relaxed order is enough: the counters are only totals and guard no other data.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must return a non-null pointer even for size zero,
  // so one byte is requested then. The byte counter still gets 0.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form, which the compiler may call when it knows the size. It has to be replaced along
// with the plain one, so both give the memory back to free.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qv::collector;

// ---- Line mixes -------------------------------------------------------------------

const char* kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/8.4.0",
    "python-requests/2.31.0",
    "-",
};
// The generators index these tables with literal moduli (10 here, 6 for agents, 4 for referers, 10
// for statuses). Adding an entry without raising the modulus leaves it unused, and removing one
// reads past the end.
const char* kPaths[] = {
    "/",
    "/index.php",
    "/wp-login.php",
    "/static/js/app.3f9a1c.js",
    "/api/v1/items?id=42&sort=desc",
    "/.env",
    "/images/Logo%20Large.PNG",
    "/search?q=running+shoes&page=2",
    "/blog/2024/05/a-rather-long-article-title-that-keeps-going-for-a-while/",
    "/cgi-bin/..%2f..%2f..%2fetc/passwd",
};
const char* kReferers[] = {"-", "https://shop.example/", "https://www.google.com/",
                           "https://shop.example/products/category/shoes?color=blue"};
// Repeats set the weights: four entries in ten are 200 and two in ten are 404.
const int kStatuses[] = {200, 200, 200, 200, 304, 301, 404, 404, 403, 500};

// Combined-format lines, a few per second, mostly IPv4 clients.
std::vector<std::string> combinedLines(size_t n) {
  std::mt19937 rng(42);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // One random number per line supplies all fields through different shifts. Some of the bit
    // ranges overlap, so fields are not fully independent, but the line is fixed by the seed and
    // its position.
    uint32_t r = rng();
    // Four lines share a second: 4,096 lines run from 00:00:00 to 00:17:03.
    int sec = static_cast<int>(i / 4);
    // About one client in 50 is IPv6. For example r = 100 is divisible by 50 and gives
    // 2001:db8:64::0, since 100 is 64 in hex and the shifted part is 0.
    std::string client = (r % 50 == 0) ? fmt::format("2001:db8:{:x}::{:x}", r % 4096, (r >> 12) % 65536)
                                       : fmt::format("198.51.{}.{}", (r >> 4) % 256, (r >> 12) % 256);
    lines.push_back(fmt::format(
        "{} - - [03/Mar/2024:{:02d}:{:02d}:{:02d} +0100] \"{} {} HTTP/1.1\" {} {} \"{}\" \"{}\"", client,
        (sec / 3600) % 24, (sec / 60) % 60, sec % 60, (r >> 20) % 8 == 0 ? "POST" : "GET", kPaths[(r >> 8) % 10],
        kStatuses[(r >> 16) % 10], (r >> 6) % 60000, kReferers[(r >> 24) % 4], kAgents[(r >> 27) % 6]));
  }
  return lines;
}

// nginx files: combined lines, some with a leading host name, some with vhost:port.
std::vector<std::string> nginxLines(size_t n) {
  std::vector<std::string> lines = combinedLines(n);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i % 3 == 1) lines[i] = "shop.example " + lines[i];
    if (i % 3 == 2) lines[i] = "blog.example:443 " + lines[i];
  }
  return lines;
}

// Builds lines of eleven space-separated columns. Their order must match the #Fields header given
// to the parser in BM_W3C; change both together.
std::vector<std::string> w3cLines(size_t n) {
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    int sec = static_cast<int>(i / 4);
    std::string agent = kAgents[(r >> 27) % 6];
    // Spaces separate the columns in this format, so a space left inside the user agent would
    // shift the status and size columns after it.
    for (char& c : agent) {
      if (c == ' ') c = '+';
    }
    lines.push_back(fmt::format("2024-03-03 {:02d}:{:02d}:{:02d} 10.0.0.5 GET {} - 443 198.51.{}.{} {} {} {}",
                                (sec / 3600) % 24, (sec / 60) % 60, sec % 60, kPaths[(r >> 8) % 6],
                                (r >> 4) % 256, (r >> 12) % 256, agent, kStatuses[(r >> 16) % 10],
                                (r >> 6) % 60000));
  }
  return lines;
}

std::vector<std::string> apacheErrorLines(size_t n) {
  std::mt19937 rng(3);
  const char* messages[] = {
      "AH01630: client denied by server configuration: /srv/www/admin/",
      "AH01618: user admin not found: /private/",
      "AH00128: File does not exist: /srv/www/wp-login.php",
      "AH01797: client denied by server configuration: /srv/www/.git/config",
  };
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    // One line per second here, so 4,096 lines reach 01:08:15.
    int sec = static_cast<int>(i);
    // The client port is 1024 + r % 60000, at most 61023, so it stays a valid port number. The
    // weekday in the text is a literal and fits only 3 March 2024.
    lines.push_back(fmt::format(
        "[Sun Mar 03 {:02d}:{:02d}:{:02d}.{:06d} 2024] [authz_core:error] [pid {}:tid 140{}] [client "
        "198.51.{}.{}:{}] {}",
        (sec / 3600) % 24, (sec / 60) % 60, sec % 60, r % 1000000, 1000 + r % 9000, r % 100000000,
        (r >> 4) % 256, (r >> 12) % 256, 1024 + r % 60000, messages[(r >> 20) % 4]));
  }
  return lines;
}

std::vector<std::string> nginxErrorLines(size_t n) {
  std::mt19937 rng(5);
  const char* messages[] = {
      "access forbidden by rule",
      "open() \"/srv/www/wp-config.php\" failed (13: Permission denied)",
      "user \"admin\": password mismatch",
      "directory index of \"/srv/www/uploads/\" is forbidden",
  };
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    int sec = static_cast<int>(i);
    lines.push_back(fmt::format(
        "2024/03/03 {:02d}:{:02d}:{:02d} [error] {}#{}: *{} {}, client: 198.51.{}.{}, server: shop.example, "
        "request: \"GET {} HTTP/1.1\", host: \"shop.example\", referrer: \"{}\"",
        (sec / 3600) % 24, (sec / 60) % 60, sec % 60, 1000 + r % 9000, r % 4, r % 100000, messages[(r >> 20) % 4],
        (r >> 4) % 256, (r >> 12) % 256, kPaths[(r >> 8) % 10], kReferers[(r >> 24) % 4]));
  }
  return lines;
}

// Mixes five sshd message shapes from a six-way switch. Cases 0 and 1 share one shape, so failed
// passwords for invalid users make up about a third of the lines and each other shape about a
// sixth.
std::vector<std::string> authLines(size_t n) {
  std::mt19937 rng(9);
  const char* users[] = {"root", "admin", "ubuntu", "oracle", "test", "git"};
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    int sec = static_cast<int>(i);
    std::string ip = fmt::format("198.51.{}.{}", (r >> 4) % 256, (r >> 12) % 256);
    // Syslog style pads a one-digit day with a second space and gives no year, so the benchmark
    // passes the parser a reference time.
    std::string head = fmt::format("Mar  3 {:02d}:{:02d}:{:02d} web1 sshd[{}]: ", (sec / 3600) % 24,
                                   (sec / 60) % 60, sec % 60, 1000 + r % 60000);
    const char* user = users[(r >> 20) % 6];
    std::string msg;
    switch ((r >> 24) % 6) {
      case 0:
      case 1: msg = fmt::format("Failed password for invalid user {} from {} port {} ssh2", user, ip, r % 65536); break;
      case 2: msg = fmt::format("Failed password for {} from {} port {} ssh2", user, ip, r % 65536); break;
      case 3:
        msg = fmt::format("Connection closed by authenticating user {} {} port {} [preauth]", user, ip, r % 65536);
        break;
      case 4:
        msg = fmt::format("pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
                          "rhost={}  user={}",
                          ip, user);
        break;
      default: msg = fmt::format("Disconnected from invalid user {} {} port {} [preauth]", user, ip, r % 65536);
    }
    lines.push_back(head + msg);
  }
  return lines;
}

// System-log lines that report no failed login (most of a real auth.log).
std::vector<std::string> authNoiseLines(size_t n) {
  const char* messages[] = {
      "CRON[{}]: pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)",
      "CRON[{}]: pam_unix(cron:session): session closed for user root",
      "sshd[{}]: Accepted publickey for deploy from 198.51.100.7 port 52114 ssh2: ED25519 SHA256:q1w2e3",
      "systemd-logind[{}]: New session 4711 of user deploy.",
      "sudo[{}]:   deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/systemctl reload nginx",
  };
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) {
    int sec = static_cast<int>(i);
    // fmt checks literal format strings at compile time; the message is picked at run time and
    // needs fmt::runtime. Each message holds exactly one {} for the process id, and a literal
    // brace in a new message would have to be doubled.
    lines.push_back(fmt::format("Mar  3 {:02d}:{:02d}:{:02d} web1 ", (sec / 3600) % 24, (sec / 60) % 60, sec % 60) +
                    fmt::format(fmt::runtime(messages[i % 5]), 1000 + i % 60000));
  }
  return lines;
}

// ---- Benchmarks ----------------------------------------------------------------------

constexpr size_t kLines = 4096;

// Times parse over lines, which must not be empty because the loop reads lines[0] at once. With
// fresh set, each iteration constructs and destroys its own record, so its allocations and their
// release are part of the time; otherwise one record serves the whole loop.
template <typename Rec, typename Parse>
void run(benchmark::State& state, const std::vector<std::string>& lines, Parse parse, bool fresh) {
  Rec reused;
  size_t i = 0, parsed = 0;
  // Warm the reused record's buffers before counting.
  for (const auto& l : lines) parse(l, reused);
  // Read after the warm-up pass, so neither building the lines nor growing the reused buffers is
  // charged to the parser.
  uint64_t allocs0 = g_allocs.load(), bytes0 = g_bytes.load();
  for (auto _ : state) {
    // A reference, because copying the line would itself allocate and be counted.
    const std::string& line = lines[i];
    if (fresh) {
      Rec r;
      parsed += parse(line, r);
      // Keeps the compiler from dropping the parse because its result is otherwise unused.
      benchmark::DoNotOptimize(r);
    } else {
      parsed += parse(line, reused);
      benchmark::DoNotOptimize(reused);
    }
    if (++i == lines.size()) i = 0;
  }
  auto n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_line"] = static_cast<double>(g_bytes.load() - bytes0) / n;
  state.counters["allocs_per_line"] = static_cast<double>(g_allocs.load() - allocs0) / n;
  // The share of lines the parser accepted. A sudden drop means the generator and parser no longer
  // agree, and the speed is then that of rejecting lines.
  state.counters["parsed_share"] = static_cast<double>(parsed) / n;
}

void BM_ParseLine_Combined(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the lines are built only on the first call.
  static const auto lines = combinedLines(kLines);
  run<Record>(state, lines, [](const std::string& l, Record& r) { return ParseLine(l, "default", r); },
              state.range(0) == 1);
}
// Registers two runs, fresh:0 with the reused record and fresh:1 with a new one per line;
// state.range(0) carries the value.
BENCHMARK(BM_ParseLine_Combined)->ArgName("fresh")->Arg(0)->Arg(1);

void BM_ParseLine_Combined_RE2Reference(benchmark::State& state) {
  static const auto lines = combinedLines(kLines);
  // Uses the same lines as BM_ParseLine_Combined and only the reused record, so compare it with
  // that benchmark's fresh:0 run.
  run<Record>(
      state, lines,
      [](const std::string& l, Record& r) { return parseLineWith(kReferenceMatchers, l, "default", r); }, false);
}
BENCHMARK(BM_ParseLine_Combined_RE2Reference);

void BM_ParseNginxLine_Mixed(benchmark::State& state) {
  static const auto lines = nginxLines(kLines);
  run<Record>(state, lines, [](const std::string& l, Record& r) { return ParseNginxLine(l, "default", r); },
              state.range(0) == 1);
}
BENCHMARK(BM_ParseNginxLine_Mixed)->ArgName("fresh")->Arg(0)->Arg(1);

void BM_W3C(benchmark::State& state) {
  static const auto lines = w3cLines(kLines);
  // Built once, outside the timed loop, so reading the header is not measured. Being static, it
  // can be used in the lambda without a capture.
  static const W3CLogParser parser(
      "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port c-ip cs(User-Agent) sc-status sc-bytes");
  run<Record>(state, lines, [](const std::string& l, Record& r) { return parser.Parse(l, "default", r); },
              state.range(0) == 1);
}
BENCHMARK(BM_W3C)->ArgName("fresh")->Arg(0)->Arg(1);

void BM_ParseErrorLine_Apache(benchmark::State& state) {
  static const auto lines = apacheErrorLines(kLines);
  run<DeniedRecord>(state, lines,
                    [](const std::string& l, DeniedRecord& r) { return ParseErrorLine(l, "default", r); },
                    state.range(0) == 1);
}
BENCHMARK(BM_ParseErrorLine_Apache)->ArgName("fresh")->Arg(0)->Arg(1);

void BM_ParseNginxErrorLine(benchmark::State& state) {
  static const auto lines = nginxErrorLines(kLines);
  run<DeniedRecord>(state, lines,
                    [](const std::string& l, DeniedRecord& r) { return ParseNginxErrorLine(l, "default", r); },
                    state.range(0) == 1);
}
BENCHMARK(BM_ParseNginxErrorLine)->ArgName("fresh")->Arg(0)->Arg(1);

void BM_ParseAuthLine(benchmark::State& state) {
  static const auto lines = authLines(kLines);
  // A fixed time on 3 March 2024, later than the last generated line, so the input does not depend
  // on the day the benchmark runs.
  static const TimePoint now = TimePoint(std::chrono::seconds(1709500000));  // March 2024
  run<AuthFailRecord>(state, lines,
                      [](const std::string& l, AuthFailRecord& r) { return ParseAuthLine(l, now, r); },
                      state.range(0) == 1);
}
BENCHMARK(BM_ParseAuthLine)->ArgName("fresh")->Arg(0)->Arg(1);

void BM_ParseAuthLine_NoFailures(benchmark::State& state) {
  // None of these lines is a failed login, so this measures how quickly the parser turns lines
  // away. A new record per line would add little here, so only the reused form runs.
  static const auto lines = authNoiseLines(kLines);
  static const TimePoint now = TimePoint(std::chrono::seconds(1709500000));
  run<AuthFailRecord>(state, lines,
                      [](const std::string& l, AuthFailRecord& r) { return ParseAuthLine(l, now, r); }, false);
}
BENCHMARK(BM_ParseAuthLine_NoFailures);

}  // namespace

int main(int argc, char** argv) {
  // A zone with summer time, as on most servers; fixed so runs compare.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library take up the new TZ value; both calls come before any benchmark, so no time
  // is converted under the host's own zone.
  tzset();
  benchmark::Initialize(&argc, argv);
  // Stops on a mistyped option instead of running everything with the defaults.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
