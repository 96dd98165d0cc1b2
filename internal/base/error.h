// Error values shared by every package.
//
// Operations that can fail return qv::Result<T> or qv::Status. An Error holds
// the message a person reads and, optionally, an identity (a Sentinel) that a
// caller can test for with Is() however many prefixes were added by Wrap().
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv {

// A named error identity. Define one as a namespace-scope constant and compare
// by address: `inline const Sentinel kScanCancelled{"scan cancelled"};`
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const Sentinel* id = nullptr)
      : message_(std::move(message)), id_(id) {}
  // An error that is the sentinel itself; its message is the sentinel's text.
  static Error Of(const Sentinel& id) { return Error(std::string(id.text), &id); }

  const std::string& message() const { return message_; }
  const Sentinel* id() const { return id_; }

 private:
  std::string message_;
  const Sentinel* id_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(const Sentinel& id) { return std::unexpected(Error::Of(id)); }

// "prefix: cause", keeping the cause's identity.
Error Wrap(const Error& cause, std::string_view prefix);

inline std::unexpected<Error> FailWrap(const Error& cause, std::string_view prefix) {
  return std::unexpected(Wrap(cause, prefix));
}

// A new message that carries the cause's identity, for messages that put the
// cause somewhere other than at the end ("%w: database is v27, ...").
Error WithIdentity(std::string message, const Error& cause);

inline bool Is(const Error& err, const Sentinel& id) { return err.id() == &id; }

// The message of a failed Status/Result, or "" when it holds a value.
template <typename T>
std::string ErrText(const std::expected<T, Error>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
  auto format(const qv::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
