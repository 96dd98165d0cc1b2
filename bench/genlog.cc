// Writes the benchmarks' generated combined-format access log to a file, for
// scripts that compare other programs on the same lines.
// Usage: genlog <path> [lines] [from to [many-blocks]]
//   default 1,000,000 lines over 03/Mar/2024 from 3,300 addresses; with from
//   and to (seconds since the epoch) the lines are stamped evenly over
//   [from, to), e.g. the last day: genlog day.log 1000000 $((now-86400)) $now;
//   a fifth argument "many-blocks" makes the traffic that blocks about two
//   addresses in five (see writeCombinedLinesBetween).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "genlog.h"

int main(int argc, char** argv) {
  const bool manyBlocks = argc == 6 && std::string(argv[5]) == "many-blocks";
  if (argc < 2 || argc > 6 || argc == 4 || (argc == 6 && !manyBlocks)) {
    std::fprintf(stderr, "usage: genlog <path> [lines] [from to [many-blocks]]\n");
    return 2;
  }
  long long lines = argc >= 3 ? std::atoll(argv[2]) : 1'000'000;
  if (lines <= 0) {
    std::fprintf(stderr, "genlog: lines must be a positive number\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  if (argc >= 5) {
    const long long from = std::atoll(argv[3]), to = std::atoll(argv[4]);
    if (to <= from) {
      std::fprintf(stderr, "genlog: to must be later than from\n");
      std::fclose(f);
      return 2;
    }
    std::mt19937 rng(42);
    qv::bench::writeCombinedLinesBetween(f, rng, lines, static_cast<std::time_t>(from), static_cast<std::time_t>(to),
                                         3300, manyBlocks);
    std::fclose(f);
    return 0;
  }
  std::fclose(f);
  qv::bench::writeCombinedLog(argv[1], lines, 3300);
  return 0;
}
