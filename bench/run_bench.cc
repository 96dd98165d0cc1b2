// The running service (`quorvane run`, the built binary) on a database of
// 200,000 access rows, console listener up:
//   IdleMemoryAfterPass  VmRSS and VmHWM of the process once its first pass
//                        (which stores the 200,000 rows) is over and it idles.
//   AttackLineToRow      at interval_minutes = 1, the time from an attack line
//                        written at a random moment to its malicious_ip row;
//                        median and maximum over the samples
//                        (QV_BENCH_LATENCY_SAMPLES, default 10: ~10 minutes).
// As root each run gets a network namespace of its own (no DNS or echo
// service reached) and an empty /var/log; otherwise the host's are used.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/benchdb.h"
#include "bench/genlog.h"
#include "internal/store/store.h"
#include "tests/logline.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::Service;

constexpr const char* kSynced = "INFO [blocker] syncing ";
constexpr const char* kPassStart = "INFO: [scheduler] starting periodic threat detection pass...";

std::unique_ptr<Service> startService(const std::string& config) {
  if (geteuid() == 0) {
    return std::make_unique<Service>(std::vector<std::string>{
        "unshare", "-m", "-n", "/bin/sh", "-c",
        "mount -t tmpfs -o mode=0755 tmpfs /var/log && ip link set lo up && exec \"$@\"", "sh", QV_QUORVANE_BIN, "run",
        "-config", config});
  }
  return std::make_unique<Service>(std::vector<std::string>{QV_QUORVANE_BIN, "run", "-config", config});
}

// A folder with 200,000 lines of access log and a configuration over it.
struct Setup {
  bench::TempFolder dir{"qv-run-bench"};
  std::string config, log;
  explicit Setup(int interval) {
    std::filesystem::create_directories(dir.path() + "/logs");
    log = dir.path() + "/logs/access.log";
    bench::writeCombinedLog(log, 200000, 5000);
    config = dir.path() + "/quorvane.ini";
    std::ofstream(config) << "[database]\npath = " << dir.path() << "/var/q.db\n[blocklist]\nbackend = none\n"
                          << "[scheduler]\ninterval_minutes = " << interval << "\n[collector]\nlog_dir = "
                          << dir.path() << "/logs\n[web]\nlisten_addr = 127.0.0.1:18093\n";
  }
};

// A status field of the process in MB ("VmRSS", "VmHWM").
double statusMB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// The quorvane process: the child of unshare's shell exec chain is the same pid.
void IdleMemoryAfterPass(benchmark::State& state) {
  for (auto _ : state) {
    Setup s(60);
    auto svc = startService(s.config);
    if (!svc->WaitFor(kSynced, 1, 600s)) {
      state.SkipWithError(("the first pass did not finish:\n" + svc->Output()).c_str());
      return;
    }
    auto passStart = svc->SeenAt(kPassStart, 1), passEnd = svc->SeenAt(kSynced, 1);
    std::this_thread::sleep_for(3s);  // idle: the start-up tasks are done
    state.counters["VmRSS_MB"] = statusMB(svc->pid(), "VmRSS");
    state.counters["VmHWM_MB"] = statusMB(svc->pid(), "VmHWM");
    if (passStart && passEnd) state.counters["first_pass_s"] = std::chrono::duration<double>(*passEnd - *passStart).count();
    if (svc->Terminate(60s) != 0) state.SkipWithError(("the service did not stop cleanly:\n" + svc->Output()).c_str());
  }
}
BENCHMARK(IdleMemoryAfterPass)->Iterations(1)->Unit(benchmark::kSecond);

std::string attackLine(const std::string& ip) { return qv::testing::CombinedLine(ip, "/", 200, "sqlmap/1.7.2"); }

void AttackLineToRow(benchmark::State& state) {
  int samples = 10;
  if (const char* v = std::getenv("QV_BENCH_LATENCY_SAMPLES")) samples = std::max(1, std::atoi(v));
  for (auto _ : state) {
    Setup s(1);
    auto svc = startService(s.config);
    if (!svc->WaitFor(kSynced, 1, 600s)) {
      state.SkipWithError(("the first pass did not finish:\n" + svc->Output()).c_str());
      return;
    }
    auto db = store::OpenReadOnly(s.dir.path() + "/var/q.db", 1);
    std::mt19937 rng(7);
    std::vector<double> latencies;
    double passMax = 0;
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60000));
      const std::string ip = "203.0.113." + std::to_string(10 + i);
      std::ofstream(s.log, std::ios::app) << attackLine(ip);
      const auto written = std::chrono::steady_clock::now();
      for (;;) {
        auto v = db->QueryText("SELECT status FROM malicious_ip WHERE client_ip = ?", {ip});
        if (v && *v) break;
        if (std::chrono::steady_clock::now() - written > 180s) {
          state.SkipWithError("no row within 3 minutes");
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
      latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());
    }
    // Pass durations after the first one (which stored the 200,000 rows).
    for (int n = 2;; ++n) {
      auto a = svc->SeenAt(kPassStart, n), b = svc->SeenAt(kSynced, n);
      if (!a || !b) break;
      passMax = std::max(passMax, std::chrono::duration<double>(*b - *a).count());
    }
    db->Close();
    svc->Terminate(60s);
    std::sort(latencies.begin(), latencies.end());
    state.counters["samples"] = static_cast<double>(latencies.size());
    state.counters["median_s"] = latencies[latencies.size() / 2];
    state.counters["max_s"] = latencies.back();
    state.counters["pass_max_s"] = passMax;
  }
}
BENCHMARK(AttackLineToRow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
