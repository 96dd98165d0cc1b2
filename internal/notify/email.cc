// The email channel: the MIME message of a notice and its delivery.
#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/notify/email.h"

namespace qv::notify {

namespace {

bool printableASCII(std::string_view s) {
  // Read as unsigned so that bytes of 0x80 and above compare greater than 0x7e; as signed chars
  // they would be negative.
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The buffer holds 32 bytes, so bytes must not exceed that. The result has two hex digits for each
// byte.
Result<std::string> randomHex(size_t bytes) {
  unsigned char buf[32];
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf + got, bytes - got, 0);
    if (n < 0) {
      // An interrupted call is repeated, and a short read is completed by the loop, so the digits
      // never come from unfilled buffer.
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", buf[i]);
  return out;
}

}  // namespace

std::string encodeHeaderText(std::string_view text) {
  if (printableASCII(text)) return std::string(text);
  // An encoded word may be 75 characters long. The 10 of the prefix and the 2 of the suffix leave
  // 63 for content.
  constexpr size_t kMaxContent = 75 - std::string_view("=?utf-8?q?").size() - std::string_view("?=").size();
  std::string out, word;
  auto flush = [&] {
    // Mail readers drop the space between adjacent encoded words, so the split does not show in
    // the text.
    if (!out.empty()) out.push_back(' ');
    out += "=?utf-8?q?" + word + "?=";
    word.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    // Works through whole characters so that none is split between two words. A three-byte Chinese
    // character becomes 9 characters such as "=E5=B0=81", so seven of them fill a word exactly.
    DecodeRune(text, pos, len);
    std::string enc;
    for (size_t i = pos; i < pos + len; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // An underscore stands for a space in this encoding, which is why a real underscore is
      // written in hex below, along with "=" and "?".
      if (c == ' ') enc.push_back('_');
      else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_') enc.push_back(static_cast<char>(c));
      else enc += fmt::format("={:02X}", c);
    }
    if (!word.empty() && word.size() + enc.size() > kMaxContent) flush();
    word += enc;
    pos += len;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

void writeQuotedPrintable(std::string& out, std::string_view text) {
  constexpr size_t kMax = 76;  // characters on an encoded line, the soft break's "=" included
  // Each logical line (split at CRLF, LF or a lone CR) is encoded into
  // tokens, then laid out with soft breaks.
  size_t i = 0;
  bool firstLine = true;
  // The equality lets text that ends in a line break yield one more, empty line, so "a" plus a
  // newline becomes "a" plus CRLF. Without it the final break would be lost.
  while (i <= text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    bool hasBreak = end < text.size();
    if (!firstLine) out += "\r\n";
    firstLine = false;
    std::string_view line = text.substr(i, end - i);
    size_t col = 0;
    for (size_t k = 0; k < line.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(line[k]);
      bool last = k + 1 == line.size();
      std::string tok;
      // Whitespace at the end of a line may be stripped in transit, so it is written in hex there;
      // elsewhere it stays literal.
      if ((c == ' ' || c == '\t') && last) tok = fmt::format("={:02X}", c);
      else if (c == '\t' || (c >= ' ' && c <= '~' && c != '=')) tok.push_back(static_cast<char>(c));
      else tok = fmt::format("={:02X}", c);
      // Content stops at 75 so that the soft break's "=" is the 76th character. Tokens are moved
      // whole: at column 73 a three-character token would reach 76, so the line breaks before it.
      if (col + tok.size() > kMax - 1) {
        out += "=\r\n";
        col = 0;
      }
      out += tok;
      col += tok.size();
    }
    if (!hasBreak) break;
    i = end + 1;
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}

// Escapes one character at a time, so an inserted entity is not escaped again. UTF-8 bytes pass
// through unchanged.
std::string htmlOf(std::string_view text) {
  std::string out = "<div style=\"font-family:'Segoe UI','Microsoft JhengHei',sans-serif;font-size:14px;line-height:1.6\">";
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\n': out += "<br>\n"; break;
      default: out.push_back(c);
    }
  }
  out += "</div>";
  return out;
}

std::string formatFrom(std::string_view address, std::string_view name) {
  std::string_view n = TrimSpace(name);
  if (n.empty() || n == address) return std::string(address);
  if (printableASCII(n)) {
    std::string q = "\"";
    for (char c : n) {
      // Inside a quoted string, a quote or backslash must follow a backslash or it would end or
      // alter the name.
      if (c == '\\' || c == '"') q.push_back('\\');
      q.push_back(c);
    }
    return q + "\" <" + std::string(address) + ">";
  }
  // Left without quotes, because an encoded word inside a quoted string is not decoded.
  return encodeHeaderText(n) + " <" + std::string(address) + ">";
}

std::string formatUnsubscribe(std::string_view value) {
  std::vector<std::string> parts;
  // An entry that already starts with an angle bracket is kept as given; the others are wrapped.
  for (auto& p : SplitCommaList(value)) parts.push_back(HasPrefix(p, "<") ? p : "<" + p + ">");
  return Join(parts, ", ");
}

Result<std::string> mimeBoundary() {
  auto hex = randomHex(16);
  if (!hex) return FailWrap(hex.error(), "mime boundary");
  // The 32 random hex digits make it practically impossible for the body to contain the boundary
  // line.
  return "quorvane-" + *hex;
}

Result<std::string> messageID(std::string_view from) {
  // Takes the last "@", so the domain is whatever follows it. An empty domain is an error because
  // the ID would end in a bare "@".
  size_t at = from.rfind('@');
  if (at == std::string_view::npos || at + 1 == from.size()) return Fail("from address has no domain");
  auto hex = randomHex(16);
  if (!hex) return std::unexpected(hex.error());
  return "<" + *hex + "@" + std::string(from.substr(at + 1)) + ">";
}

std::string rfc5322Date(TimePoint t) {
  // Fixed English names, since the mail date format requires them whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first because division and remainder of a negative number would both
  // carry a minus. An offset of -210 minutes gives "-0330".
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                     off % 60);
}

Result<std::string> buildEmailMessage(const messageParts& p) {
  // A line break in these values would start a new header. The display name and subject are left
  // out of the check because encoding turns such bytes into hex, a newline into "=0A".
  for (std::string_view v : {std::string_view(p.from), std::string_view(p.replyTo), std::string_view(p.unsubscribe)}) {
    if (hasControl(v)) return Fail("header value contains a control character");
  }
  for (const auto& r : p.to) {
    if (hasControl(r)) return Fail("header value contains a control character");
  }
  auto boundary = mimeBoundary();
  if (!boundary) return std::unexpected(boundary.error());
  std::string m;
  auto header = [&](std::string_view name, std::string_view value) {
    m.append(name).append(": ").append(value).append("\r\n");
  };
  header("From", formatFrom(p.from, p.fromName));
  header("To", Join(p.to, ", "));
  if (std::string_view rt = TrimSpace(p.replyTo); !rt.empty()) header("Reply-To", rt);
  if (!TrimSpace(p.unsubscribe).empty()) header("List-Unsubscribe", formatUnsubscribe(p.unsubscribe));
  header("Subject", encodeHeaderText(p.subject));
  header("Date", rfc5322Date(Now()));
  // A sender without a domain only costs the message this header; the build goes on.
  if (auto id = messageID(p.from); id) header("Message-ID", *id);
  header("MIME-Version", "1.0");
  header("Content-Type", "multipart/alternative; boundary=\"" + *boundary + "\"");
  // The blank line ends the headers; the first boundary must come after it.
  m += "\r\n";
  auto part = [&](std::string_view type, std::string_view body) {
    m += "--" + *boundary + "\r\n";
    m += "Content-Type: " + std::string(type) + "; charset=utf-8\r\n";
    m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    writeQuotedPrintable(m, body);
    // This line break belongs to the boundary that follows, not to the body.
    m += "\r\n";
  };
  // Plain text comes first because readers of multipart/alternative show the last part they
  // support, here the HTML.
  part("text/plain", p.text);
  part("text/html", htmlOf(p.text));
  m += "--" + *boundary + "--\r\n";
  return m;
}

Status Notifier::sendEmailTo(const std::vector<std::string>& recipients, std::string_view text) const {
  std::string subject = SubjectOf(text, source_);
  if (subject.empty()) subject = "Quorvane 通知";
  // Filled by position, so the order must follow the fields of messageParts. All recipients share
  // one To header and can see each other.
  messageParts parts{email_.from, recipients,         subject, std::string(text), email_.fromName,
                     email_.replyTo, email_.unsubscribe};
  auto msg = buildEmailMessage(parts);
  if (!msg) return FailWrap(msg.error(), "build message");
  return smtpSend(email_, recipients, *msg, caFile_);
}

}  // namespace qv::notify
