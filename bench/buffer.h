// Shared by the benchmarks of the passes after collection: a database holding
// a collected one-day log (1,000,000 lines from 3,300 addresses, ending at
// 23:00) that grows five minutes of traffic at a time, and a resolver
// stand-in that answers at once.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/benchdb.h"
#include "bench/genlog.h"
#include "internal/classifier/classifier.h"
#include "internal/collector/collect.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::bench {

inline constexpr int kBufferAddresses = 3300;
inline constexpr int64_t kBufferRows = 1'000'000;
inline constexpr int kBufferDayEnd = 23 * 3600;

// Every DNS question answered "no such name" at once.
class NoAnswer : public classifier::Resolver {
 public:
  Result<std::vector<std::string>> LookupAddr(const std::string&) override { return Fail("no such name"); }
  Result<std::vector<std::string>> LookupHost(const std::string&) override { return Fail("no such name"); }
};

inline const classifier::DNSPolicy& NoAnswerPolicy() {
  static const classifier::DNSPolicy p{std::make_shared<NoAnswer>(), nullptr};
  return p;
}

class Buffer {
 public:
  // The log written and the database opened; nothing collected yet. Null
  // when either fails.
  static std::unique_ptr<Buffer> Make(std::string_view prefix, uint32_t seed) {
    std::unique_ptr<Buffer> b(new Buffer(prefix, seed));
    if (b->dir_.path().empty()) return nullptr;
    std::filesystem::create_directories(b->dir_.path() + "/logs");
    b->log_ = b->dir_.path() + "/logs/shop_access.log";
    FILE* f = std::fopen(b->log_.c_str(), "w");
    if (!f) return nullptr;
    writeCombinedLines(f, b->rng_, kBufferRows, 0, kBufferDayEnd, kBufferAddresses);
    std::fclose(f);
    auto cfg = config::Config::Parse(fmt::format("[collector]\nlog_dir = {}/logs\n", b->dir_.path()), "bench");
    auto db = store::Open(b->dir_.path() + "/q.db");
    if (!cfg || !db) return nullptr;
    b->cfg_ = std::make_unique<config::Config>(std::move(*cfg));
    b->db_ = std::move(*db);
    return b;
  }
  ~Buffer() {
    if (db_) db_->Close();
  }

  store::DB& db() { return *db_; }
  const config::Config& cfg() const { return *cfg_; }

  // Appends the next five minutes' `lines` lines (none for 0) to the log.
  bool Grow(int64_t lines) {
    if (lines <= 0) return true;
    FILE* f = std::fopen(log_.c_str(), "a");
    if (!f) return false;
    writeCombinedLines(f, rng_, lines, nextSec_, nextSec_ + 300, kBufferAddresses);
    std::fclose(f);
    nextSec_ += 300;
    return true;
  }
  bool Collect() { return static_cast<bool>(collector::Run(*db_, *cfg_)); }

 private:
  Buffer(std::string_view prefix, uint32_t seed) : dir_(prefix), rng_(seed) {}

  TempFolder dir_;
  std::string log_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<config::Config> cfg_;
  std::mt19937 rng_;
  int nextSec_ = kBufferDayEnd;
};

// The seconds fn took; ok becomes false when fn fails.
template <typename Fn>
double Timed(Fn&& fn, bool& ok) {
  auto start = std::chrono::steady_clock::now();
  ok = fn() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qv::bench
