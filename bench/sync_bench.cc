// The whole firewall sync pass from the database (SyncFirewall: backend
// choice, target computation, the backend's write, outcome record),
// in-process in a fresh network namespace, for 100,000 and 1,000,000 random
// public IPv4 blocks. Each backend at its default capacity, the newest blocks
// kept: nftables 100,000, ip_set 65,536, iptables 2,000 (the iptables and
// ip6tables tools on PATH, Debian's nft-based variant unless pinned).
// Cases: the first sync into an empty namespace, an unchanged re-sync, and a
// re-sync after 1% of the blocks were replaced. After each timed pass the
// result is checked (untimed): every target applied, and the kernel, read
// back with nft, ipset or iptables, holds exactly as many addresses as the
// pass enforced.
//
//   taskset -c 0 build/bench/sync_bench --benchmark_filter='SyncPass/rows:100000/case:0/backend:0'
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>

#include <arpa/inet.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/netns.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/internal.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"

namespace {

using namespace qv;

using qv::bench::Netns;

std::mt19937 rng(7);

std::string publicV4() {
  for (;;) {
    const uint32_t a = rng();
    const uint8_t b[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    if (b[0] == 0 || b[0] >= 224 || blocker::IsPrivateNet(b)) continue;
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
}

struct Fixture {
  std::string dir;
  std::unique_ptr<store::DB> db;
  config::Config cfg;
};

constexpr const char* kBackends[] = {"nftables", "ipset", "iptables"};

Fixture make(int64_t n, const std::string& backend) {
  Fixture f;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvsync-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  f.dir = tmpl;
  auto db = store::Open(f.dir + "/q.db");
  if (!db) std::abort();
  f.db = std::move(*db);
  auto cfg = config::Config::Parse("[database]\npath = " + f.dir + "/q.db\n[blocklist]\nbackend = " + backend + "\n"
                                   "public_ip = 203.0.113.250\n",
                                   "bench.ini");
  if (!cfg) std::abort();
  f.cfg = std::move(*cfg);
  auto tx = f.db->Begin();
  if (!tx) std::abort();
  auto ins = (*tx)->Prepare(
      "INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at) "
      "VALUES (?, 'R1', 'high', ?, ?)");
  if (!ins) std::abort();
  const TimePoint now = Now();
  for (int64_t i = 0; i < n; ++i) {
    const std::string at = FormatLocal(now - std::chrono::seconds(i));
    if (!ins->Run({publicV4(), at, at})) std::abort();
  }
  if (!tx->Commit()) std::abort();
  return f;
}

// Replaces 1% of the blocks, the newest, with new addresses.
void replaceOnePercent(Fixture& f, int64_t n) {
  std::vector<int64_t> ids;
  if (!f.db->Query("SELECT id FROM malicious_ip ORDER BY blocked_at DESC LIMIT ?", {n / 100},
                   [&](const store::Row& r) { ids.push_back(r.Int(0)); })) {
    std::abort();
  }
  for (int64_t id : ids) (void)f.db->Exec("UPDATE malicious_ip SET client_ip = ? WHERE id = ?", {publicV4(), id});
}

uint32_t v4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string toolOutput(std::vector<std::string> args) {
  auto r = proc::Run({.args = std::move(args), .timeout = std::chrono::seconds(120)});
  return r && r->Success() ? r->out : std::string();
}

// How many IPv4 addresses the kernel's own listing of the backend's objects
// holds; -1 when it cannot be read.
int64_t kernelAddresses(const std::string& backend) {
  int64_t n = 0;
  if (backend == "nftables") {
    auto j = nlohmann::json::parse(toolOutput({"nft", "-j", "list", "set", "ip", "quorvane", "blocklist"}), nullptr,
                                   false);
    if (j.is_discarded()) return -1;
    for (const auto& item : j.value("nftables", nlohmann::json::array())) {
      if (!item.contains("set")) continue;
      for (const auto& e : item["set"].value("elem", nlohmann::json::array())) {
        if (e.is_string()) ++n;
        else if (e.contains("range")) n += v4(e["range"][1]) - v4(e["range"][0]) + 1;
        else if (e.contains("prefix")) n += int64_t{1} << (32 - e["prefix"]["len"].get<int>());
      }
    }
    return n;
  }
  if (backend == "ipset") {
    // "Name: <set>" then, a few lines later, "Number of entries: <n>".
    std::string name;
    for (const auto& line : Split(toolOutput({"ipset", "list", "-t"}), "\n")) {
      if (line.starts_with("Name: ")) name = line.substr(6);
      if (line.starts_with("Number of entries: ") && name.starts_with("quorvane_block") &&
          name.find("_temp") == std::string::npos && name.find('6') == std::string::npos) {
        n += std::stoll(line.substr(19));
      }
    }
    return n;
  }
  for (const auto& line : Split(toolOutput({"iptables", "-S", "QUORVANE_BLOCK"}), "\n")) {
    if (line.starts_with("-A QUORVANE_BLOCK")) ++n;
  }
  return n;
}

void SyncPass(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t which = state.range(1);  // 0 first, 1 unchanged, 2 one percent replaced
  const std::string backend = kBackends[state.range(2)];
  log::Capture quiet;
  Fixture f = make(n, backend);
  for (auto _ : state) {
    state.PauseTiming();
    auto ns = std::make_unique<Netns>();
    // A fresh namespace has none of the rules this process put in the last
    // one: the ip_set backend would take that for a rule removed behind its back.
    blocker::resetIpsetProcessState();
    if (!ns->entered()) {
      state.SkipWithError("needs root to create a network namespace");
      break;
    }
    if (which > 0 && !blocker::SyncFirewall(*f.db, f.cfg)) std::abort();
    if (which == 2) replaceOnePercent(f, n);
    state.ResumeTiming();
    auto st = blocker::SyncFirewall(*f.db, f.cfg);
    state.PauseTiming();
    const auto rec = blocker::SyncState(f.db.get());
    const int64_t enforced = blocker::Status().Enforced;
    std::string fault;
    if (!st || rec.UnenforcedTargets != 0) {
      fault = st ? "not every target applied" : st.error().message();
    } else if (int64_t held = kernelAddresses(backend); held != enforced) {
      fault = fmt::format("the kernel holds {} addresses, the pass enforced {} ({} limit {})", held, enforced,
                          blocker::Status().Backend, blocker::Status().Limit);
    }
    state.counters["enforced"] = static_cast<double>(enforced);
    ns.reset();
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      break;
    }
    state.ResumeTiming();
  }
  std::filesystem::remove_all(f.dir);
}

}  // namespace

BENCHMARK(SyncPass)
    ->ArgNames({"rows", "case", "backend"})
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2}, {0}})
    ->ArgsProduct({{100000}, {0, 1, 2}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
