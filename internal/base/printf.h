// A printf-style formatter for texts whose format is data (message catalog
// entries): the verbs %s %d %v %q %t %x %f, flags '-' and width, precision
// (%.0f), explicit argument indexes (%[2]d) and %%. A verb without a matching
// argument prints "%!d(MISSING)", a wrong kind "%!d(string=abc)", and unused
// arguments are listed at the end as "%!(EXTRA string=x)".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace qv {

class FmtArg {
 public:
  using Value = std::variant<int64_t, uint64_t, double, bool, std::string>;

  FmtArg(int v) : v_(int64_t{v}) {}
  FmtArg(long v) : v_(int64_t{v}) {}
  FmtArg(long long v) : v_(int64_t{v}) {}
  FmtArg(unsigned v) : v_(uint64_t{v}) {}
  FmtArg(unsigned long v) : v_(uint64_t{v}) {}
  FmtArg(unsigned long long v) : v_(uint64_t{v}) {}
  FmtArg(double v) : v_(v) {}
  FmtArg(bool v) : v_(v) {}
  FmtArg(const char* v) : v_(std::string(v)) {}
  FmtArg(std::string v) : v_(std::move(v)) {}
  FmtArg(std::string_view v) : v_(std::string(v)) {}
  FmtArg(const Error& e) : v_(e.message()) {}

  const Value& value() const { return v_; }
  // The kind's name as the formatter reports it in bad-verb markers.
  std::string_view KindName() const;

 private:
  Value v_;
};

std::string Sprintf(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  return Sprintf(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// The verbs of a format in order, each as written without flags and width but
// with its explicit index ("%[2]d" -> "[2]d", "%-8s" -> "s", "%.0f" -> "f").
// Used to check that a translation takes the same arguments as its key.
std::vector<std::string> FormatVerbs(std::string_view format);

}  // namespace qv
