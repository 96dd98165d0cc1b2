// The head of a request as the console's listener reads it.
#include "internal/daemon/head.h"

#include <limits>
#include <string_view>

namespace qv::daemon {

namespace {

constexpr std::string_view kLengthName = "content-length";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

RequestHead::Progress RequestHead::Take(char c) {
  if (progress_ != kReading) return progress_;
  ++line_;
  if (inRequestLine_) {
    if (line_ > kRequestLineLimit) return progress_ = kLineTooLong;
    if (c == '\n') {
      inRequestLine_ = false;
      line_ = 0;
    }
    return progress_;
  }
  if (line_ > kHeaderLineLimit || ++block_ > kHeaderBlockLimit) return progress_ = kHeadersTooLarge;
  if (c == '\n') {
    // The library ends the head at a line that is exactly "\r\n"; a line of
    // a bare "\n" it skips.
    if (line_ == 2 && lineCR_) return progress_ = kComplete;
    endHeaderLine();
    return progress_;
  }
  if (line_ == 1) lineCR_ = c == '\r';
  takeLengthByte(c);
  return progress_;
}

void RequestHead::takeLengthByte(char c) {
  switch (field_) {
    case kName:
      if (nameAt_ < kLengthName.size() && lower(c) == kLengthName[nameAt_]) {
        ++nameAt_;
      } else if (nameAt_ == kLengthName.size() && c == ':') {
        field_ = kLead;
      } else {
        field_ = kOther;
      }
      return;
    case kOther:
    case kInvalid:
      return;
    case kLead:
    case kDigits:
      if (c >= '0' && c <= '9') {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (value_ > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          field_ = kInvalid;
          return;
        }
        value_ = value_ * 10 + d;
        digits_ = true;
        field_ = kDigits;
        return;
      }
      [[fallthrough]];
    case kTrail:
      if (spaceOrTab(c)) {
        if (field_ == kDigits) field_ = kTrail;
      } else if (c == '\r' && digits_) {
        field_ = kCR;
      } else {
        field_ = kInvalid;
      }
      return;
    case kCR:
      field_ = kInvalid;  // "\r" inside the value
      return;
  }
}

void RequestHead::endHeaderLine() {
  if (field_ == kCR) {
    if (hasLength_ && length_ != value_) lengthInvalid_ = true;
    hasLength_ = true;
    length_ = value_;
  } else if (field_ != kName && field_ != kOther) {
    // A Content-Length line without a value, with something else in it,
    // or ended by a bare "\n" (which the library skips as no header).
    lengthInvalid_ = true;
  }
  line_ = 0;
  lineCR_ = false;
  field_ = kName;
  nameAt_ = 0;
  digits_ = false;
  value_ = 0;
}

}  // namespace qv::daemon
