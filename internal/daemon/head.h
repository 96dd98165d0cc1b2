// The head of one HTTP request (its request line and header block) followed
// byte by byte as the console's listener reads it, so that its size is bounded
// before the HTTP library buffers it and its Content-Length is read from the
// bytes the client sent.
//
// Lines end at "\n", as the library reads them; the head ends at the first
// header line that is exactly "\r\n", where the library ends it too. Nothing
// of the head is kept but a few counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::daemon {

// The request line with its line end (the HTTP library's own bound: beyond
// it the library answers 414 after reading the whole line).
inline constexpr size_t kRequestLineLimit = 8 * 1024;
// One header line with its line end (the library's own bound for a line).
inline constexpr size_t kHeaderLineLimit = 8 * 1024;
// Every header line and the blank line that ends them. A browser sends a few
// hundred bytes besides its Cookie line, which the line bound keeps under
// 8 KiB: twice that leaves room for every header a browser adds, while the
// server's threads together hold at most a few MB of heads.
inline constexpr size_t kHeaderBlockLimit = 16 * 1024;

class RequestHead {
 public:
  enum Progress {
    kReading,          // the head goes on
    kComplete,         // the blank line that ends the head was taken
    kLineTooLong,      // the request line crossed kRequestLineLimit (414)
    kHeadersTooLarge,  // a header line or the block crossed its bound (431)
  };

  // Takes the next byte of the head and says where the head stands after it.
  // Once the head is no longer kReading, bytes are not taken (they belong to
  // the body or to nobody) and the same answer is returned.
  Progress Take(char c);
  Progress Where() const { return progress_; }

  // Of a complete head: the value of its Content-Length headers, none when it
  // has none. Invalid when any of them is not one run of decimal digits
  // between optional spaces or tabs, ends its line without "\r\n", does not
  // fit 64 bits, or differs from another.
  std::optional<uint64_t> Length() const { return hasLength_ ? std::optional(length_) : std::nullopt; }
  bool LengthInvalid() const { return lengthInvalid_; }

 private:
  // Where a header line stands.
  enum Field {
    kName,     // matching the name against "content-length"
    kOther,    // another header, or a malformed line: skipped to its end
    kLead,     // after "Content-Length:", before the digits
    kDigits,   // in the digits
    kTrail,    // spaces or tabs after the digits
    kCR,       // the "\r" that must end the value
    kInvalid,  // a Content-Length line that is not valid: skipped to its end
  };

  void endHeaderLine();
  void takeLengthByte(char c);

  Progress progress_ = kReading;
  bool inRequestLine_ = true;
  size_t line_ = 0;   // bytes of the current line, its "\n" included
  size_t block_ = 0;  // bytes of the header block so far
  bool lineCR_ = false;  // the current line's first byte was "\r"
  Field field_ = kName;
  size_t nameAt_ = 0;  // bytes of "content-length" matched
  bool digits_ = false;
  uint64_t value_ = 0;
  bool hasLength_ = false;
  bool lengthInvalid_ = false;
  uint64_t length_ = 0;
};

}  // namespace qv::daemon
