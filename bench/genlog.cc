// Writes the benchmarks' generated combined-format access log to a file, for
// scripts that compare other programs on the same lines.
// Usage: genlog <path> [lines]  (default 1,000,000 lines, 3,300 addresses)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "genlog.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: genlog <path> [lines]\n");
    return 2;
  }
  long long lines = argc == 3 ? std::atoll(argv[2]) : 1'000'000;
  if (lines <= 0) {
    std::fprintf(stderr, "genlog: lines must be a positive number\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  std::fclose(f);
  qv::bench::writeCombinedLog(argv[1], lines, 3300);
  return 0;
}
