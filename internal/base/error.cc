/*
 * Builds errors from a cause by composing a new message and passing on its identity pointer, so
 * Is() still matches.
 */
#include "internal/base/error.h"

namespace qv {

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return Error(std::move(msg), cause.id());
}

Error WithIdentity(std::string message, const Error& cause) {
  return Error(std::move(message), cause.id());
}

}  // namespace qv
