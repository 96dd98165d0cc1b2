// What the command tests share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::quorvane::testing {

// A stream in memory for what a command or report prints.
class Printed {
 public:
  Printed() { f_ = open_memstream(&buf_, &len_); }
  ~Printed() {
    if (f_) std::fclose(f_);
    std::free(buf_);
  }
  Printed(const Printed&) = delete;
  Printed& operator=(const Printed&) = delete;

  std::FILE* f() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_ = nullptr;
};

}  // namespace qv::quorvane::testing
