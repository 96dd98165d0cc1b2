// Package-private: the email message and the SMTP conversation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/notify/notify.h"

namespace qv::notify {

// True when s holds a control character (a line break among them): such a
// value must not reach a header line or an SMTP command.
inline bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct messageParts {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string text;
  std::string fromName;
  std::string replyTo;
  std::string unsubscribe;
};

// The whole MIME message (multipart/alternative: quoted-printable text and
// HTML), every line ending in CRLF.
Result<std::string> buildEmailMessage(const messageParts& p);

std::string formatFrom(std::string_view address, std::string_view name);
std::string formatUnsubscribe(std::string_view value);
Result<std::string> mimeBoundary();
// "<32 hex digits@domain>", or an error when the address has no domain or
// the random source fails (the header is then left out).
Result<std::string> messageID(std::string_view from);
void writeQuotedPrintable(std::string& out, std::string_view text);
// RFC 2047 Q encoded words (charset utf-8) when text holds anything outside
// printable ASCII and tab; the text itself otherwise.
std::string encodeHeaderText(std::string_view text);
// The HTML alternative of a notice text.
std::string htmlOf(std::string_view text);
// "Tue, 05 Mar 2024 08:00:00 +0800" in local time.
std::string rfc5322Date(TimePoint t);

// One SMTP conversation delivering message to every recipient: TLS from the
// first byte on port "465", STARTTLS required on any other port, AUTH PLAIN
// when a user is set. caFile: trusted roots instead of the system's ("" for
// the system's). The conversation must end within `limit` of its start.
Status smtpSend(const EmailSettings& s, const std::vector<std::string>& recipients, const std::string& message,
                const std::string& caFile, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace qv::notify
