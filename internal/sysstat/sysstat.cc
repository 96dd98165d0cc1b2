/*
 * Turns kernel counters into percentages, giving no value when a source cannot be read or makes no
 * sense. Collect takes the three figures in turn. Memory and disk stand alone, but CPU is a
 * difference: cpuPct swaps its new counters into g_prev and compares them with the old ones, so
 * each call sets the start of the next interval.
 */
#include "internal/sysstat/sysstat.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace qv::sysstat {

namespace {

double clampPct(double v) { return std::clamp(v, 0.0, 100.0); }

std::vector<std::string> fieldsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// The whole text must be a number: "12x" fails, though out may already hold 12, so use out only on
// true.
template <typename T>
bool parseNumber(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::mutex g_prevMu;
std::optional<cpuCounters> g_prev;  // guarded by g_prevMu

}  // namespace

std::optional<cpuCounters> readCPU(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  for (std::string line; std::getline(in, line);) {
    auto f = fieldsOf(line);
    // The exact match skips per-core lines such as "cpu0".
    if (f.size() < 5 || f[0] != "cpu") continue;
    uint64_t total = 0, idle = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      uint64_t v = 0;
      if (!parseNumber(f[i], v)) return std::nullopt;
      total += v;
      if (i == 4 || i == 5) idle += v;  // idle and iowait
    }
    if (total == 0) return std::nullopt;
    return cpuCounters{total - idle, total};
  }
  return std::nullopt;
}

std::optional<double> cpuPct(const std::string& path) {
  auto now = readCPU(path);
  if (!now) return std::nullopt;
  std::optional<cpuCounters> prev;
  {
    // The file is read before the lock is taken, so threads may store readings out of order; the
    // total check below then yields no value.
    std::lock_guard lock(g_prevMu);
    prev = g_prev;
    g_prev = now;
  }
  if (!prev || now->total <= prev->total) return std::nullopt;
  // Converted before subtracting because busy can shrink and unsigned values would wrap. From 15
  // of 100 to 40 of 200 gives 100 * 25 / 100 = 25.
  const double busy = static_cast<double>(now->busy) - static_cast<double>(prev->busy);
  return clampPct(100.0 * busy / static_cast<double>(now->total - prev->total));
}

std::optional<double> memPct(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<double> total, avail;
  for (std::string line; std::getline(in, line) && !(total && avail);) {
    auto f = fieldsOf(line);
    double v = 0;
    if (f.size() < 2 || !parseNumber(f[1], v)) continue;
    if (f[0] == "MemTotal:") total = v;
    else if (f[0] == "MemAvailable:") avail = v;
  }
  if (!total || !avail || *total <= 0) return std::nullopt;
  return clampPct(100.0 * (*total - *avail) / *total);
}

std::optional<double> diskPct(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  const double bs = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
  const double size = static_cast<double>(st.f_blocks) * bs;
  if (size <= 0) return std::nullopt;
  const double used = size - static_cast<double>(st.f_bfree) * bs;
  const double avail = static_cast<double>(st.f_bavail) * bs;
  if (used + avail <= 0) return std::nullopt;
  // Blocks reserved for root are left out of the divisor: size 100, free 20 and available 15 give
  // 80 / 95, about 84.2.
  return clampPct(100.0 * used / (used + avail));
}

Reading Collect() { return {cpuPct(), memPct(), diskPct("/")}; }

}  // namespace qv::sysstat
