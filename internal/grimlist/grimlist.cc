// The feed's manifest and records, and the reader of its data file.
#include "internal/grimlist/grimlist.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"

namespace qv::grimlist {

namespace {

using nlohmann::json;

// The library's message without its "[json.exception...] " tag.
std::string jsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// Reads obj[key] into out when present and not null; a value of another
// type is an error naming the key.
void text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("\"{}\" is not a text", key));
  out = it->get_ref<const std::string&>();
}

template <typename Int>
void integer(const json& obj, const char* key, Int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  bool fits = false;
  if (it->is_number_unsigned()) {
    fits = it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
  } else if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    fits = v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max();
  }
  if (!fits) throw std::invalid_argument(fmt::format("\"{}\" is not an integer of its range", key));
  out = static_cast<Int>(it->get<int64_t>());
}

// Parses text as one JSON object; false with the reason.
bool object(std::string_view text, json& out, std::string& err) {
  try {
    out = json::parse(text);
  } catch (const std::exception& e) {
    err = jsonMessage(e);
    return false;
  }
  if (!out.is_object()) {
    err = "not a JSON object";
    return false;
  }
  return true;
}

// The record's field of a text key, or none.
std::string* textField(Record& r, std::string_view k) {
  if (k == "ip") return &r.IP;
  if (k == "first_seen") return &r.FirstSeen;
  if (k == "last_seen") return &r.LastSeen;
  if (k == "category") return &r.Category;
  if (k == "confidence") return &r.Confidence;
  if (k == "severity") return &r.Severity;
  if (k == "expires_at") return &r.ExpiresAt;
  return nullptr;
}

// The record's field of a count key, or none.
std::optional<int32_t>* countField(Record& r, std::string_view k) {
  if (k == "hit_count") return &r.HitCount;
  if (k == "agent_count") return &r.AgentCount;
  return nullptr;
}

// Reads one record line straight into a Record, without building a
// document: the feed holds some 200,000 of them. Keys not listed are
// skipped with whatever they hold; a null leaves the field as it is.
class recordReader : public nlohmann::json_sax<json> {
 public:
  Record rec;
  std::string err;

  bool null() override { return value(); }
  bool boolean(bool v) override {
    if (!value()) return false;
    if (depth_ > 1) return true;
    if (key_ == "readmitted") {
      rec.Readmitted = v;
      return true;
    }
    return known() ? typeError() : true;
  }
  bool number_integer(number_integer_t v) override { return integer(v, v >= INT32_MIN && v <= INT32_MAX); }
  bool number_unsigned(number_unsigned_t v) override {
    return integer(static_cast<int64_t>(v <= INT32_MAX ? v : 0), v <= INT32_MAX);
  }
  bool number_float(number_float_t, const string_t&) override { return integer(0, false); }
  bool string(string_t& v) override {
    if (!value()) return false;
    if (depth_ > 1) return true;
    if (std::string* f = text()) {
      *f = std::move(v);
      return true;
    }
    return known() ? typeError() : true;
  }
  bool binary(binary_t&) override { return value() && (depth_ > 1 || !known() || typeError()); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && known()) return typeError();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value()) return false;
    if (depth_ == 1 && known()) return typeError();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    err = jsonMessage(e);
    return false;
  }

 private:
  // Every value: the line itself must be an object.
  bool value() {
    if (depth_ == 0) {
      err = "not a JSON object";
      return false;
    }
    return true;
  }
  std::string* text() { return textField(rec, key_); }
  std::optional<int32_t>* count() { return countField(rec, key_); }
  bool known() { return text() || count() || key_ == "readmitted"; }
  bool integer(int64_t v, bool fits) {
    if (!value()) return false;
    if (depth_ > 1) return true;
    if (auto* f = count()) {
      if (!fits) {
        err = fmt::format("\"{}\" is not an integer of its range", key_);
        return false;
      }
      *f = static_cast<int32_t>(v);
      return true;
    }
    return known() ? typeError() : true;
  }
  bool typeError() {
    if (text()) err = fmt::format("\"{}\" is not a text", key_);
    else if (count()) err = fmt::format("\"{}\" is not an integer of its range", key_);
    else err = fmt::format("\"{}\" is not true or false", key_);
    return false;
  }

  int depth_ = 0;
  std::string key_;
};

// The quick reading of a record line in the form publishers write: one flat
// object whose keys and texts are printable ASCII without escapes, whose
// numbers are plain integers and whose other values are true, false or null.
// It gives exactly what recordReader gives for such a line; anything else
// (escapes, other bytes, fractions, nesting, a wrong type, a syntax error)
// returns false and the line goes to the full decoder, which also words
// every refusal.
class plainLine {
 public:
  explicit plainLine(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool read(Record& out) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return done();
    for (;;) {
      std::string_view key, text;
      if (!string(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        if (!string(text)) return false;
        if (std::string* f = textField(out, key)) {
          f->assign(text);
        } else if (countField(out, key) || key == "readmitted") {
          return false;
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        int64_t v = 0;
        if (!integer(v)) return false;
        if (std::optional<int32_t>* f = countField(out, key)) {
          if (v < INT32_MIN || v > INT32_MAX) return false;
          *f = static_cast<int32_t>(v);
        } else if (textField(out, key) || key == "readmitted") {
          return false;
        }
      } else if (c == 't' || c == 'f') {
        const bool v = c == 't';
        if (!word(v ? "true" : "false")) return false;
        if (key == "readmitted") {
          out.Readmitted = v;
        } else if (textField(out, key) || countField(out, key)) {
          return false;
        }
      } else if (!word("null")) {
        return false;
      }
      space();
      if (take('}')) return done();
      if (!take(',')) return false;
      space();
    }
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool done() {
    space();
    return p_ == end_;
  }
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    return false;
  }
  // -?(0|[1-9][0-9]{0,9}) not followed by a fraction or exponent; "-0" is
  // left to the full decoder.
  bool integer(int64_t& out) {
    const bool neg = take('-');
    const char* start = p_;
    int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 11) v = v * 10 + (*p_++ - '0');
    const auto digits = p_ - start;
    if (digits == 0 || digits > 10 || (*start == '0' && (digits > 1 || neg))) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    out = neg ? -v : v;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The inflated data file, handed on line by line.
class lineReader {
 public:
  explicit lineReader(std::string_view gz) : gz_(gz) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z_.avail_in = static_cast<uInt>(gz.size());
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    if (ok_) inflateGetHeader(&z_, &head_);
  }
  ~lineReader() {
    if (ok_) inflateEnd(&z_);
  }
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  // Calls fn(number, line) for every line (line end removed); stops at its
  // first false. False with err on a stream fault or an overlong line.
  template <typename Fn>
  bool each(Fn&& fn, std::string& err) {
    if (!ok_) {
      err = "feed is not valid gzip: cannot start the decompressor";
      return false;
    }
    std::string pending;
    pending.reserve(64 << 10);
    unsigned char out[64 << 10];
    int number = 0;
    for (;;) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t got = sizeof out - z_.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && got > 0)) {
        err = fault(rc);
        return false;
      }
      std::string_view chunk(reinterpret_cast<const char*>(out), got);
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        const std::string_view part = chunk.substr(0, nl);
        if (pending.size() + part.size() > kMaxLine) {
          err = "reading feed: line too long";
          return false;
        }
        if (nl == std::string_view::npos) {
          pending.append(part);
          break;
        }
        ++number;
        if (pending.empty()) {
          if (!fn(number, part)) return true;
        } else {
          pending.append(part);
          if (!fn(number, std::string_view(pending))) return true;
          pending.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
      if (rc == Z_STREAM_END) {
        if (z_.avail_in == 0) break;
        // Another member follows.
        if (inflateReset(&z_) != Z_OK) {
          err = "reading feed: cannot restart the decompressor";
          return false;
        }
        head_ = gz_header{};
        inflateGetHeader(&z_, &head_);
        firstMember_ = false;
      }
    }
    if (!pending.empty()) (void)fn(number + 1, std::string_view(pending));
    return true;
  }

 private:
  std::string fault(int rc) const {
    std::string cause = rc == Z_BUF_ERROR ? "unexpected end of data" : z_.msg ? z_.msg : "decompression failed";
    if (firstMember_ && head_.done != 1) return "feed is not valid gzip: " + cause;
    return "reading feed: " + cause;
  }

  std::string_view gz_;
  z_stream z_{};
  gz_header head_{};
  bool ok_ = false;
  bool firstMember_ = true;
};

}  // namespace

bool DecodeManifest(std::string_view text, Manifest& out, std::string& err) {
  json j;
  if (!object(text, j, err)) return false;
  Manifest m;
  try {
    grimlist::text(j, "version", m.Version);
    grimlist::text(j, "file", m.File);
    grimlist::text(j, "sig_file", m.SigFile);
    grimlist::text(j, "sha256", m.SHA256);
    integer(j, "count", m.Count);
    grimlist::text(j, "generated_at", m.GeneratedAt);
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
  out = std::move(m);
  return true;
}

bool DecodeRecord(std::string_view line, Record& out, std::string& err) {
  Record quick;
  if (plainLine(line).read(quick)) {
    out = std::move(quick);
    return true;
  }
  return DecodeRecordFully(line, out, err);
}

bool DecodeRecordFully(std::string_view line, Record& out, std::string& err) {
  recordReader reader;
  const bool ok = json::sax_parse(line.begin(), line.end(), &reader);
  if (!ok || !reader.err.empty()) {
    err = reader.err.empty() ? std::string("invalid JSON") : reader.err;
    return false;
  }
  out = std::move(reader.rec);
  return true;
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  // inet_pton takes exactly one address: no prefix, zone, port or blank,
  // and no IPv4 shorthand or leading zeros.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char s[INET6_ADDRSTRLEN];
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  unsigned char bytes[16];
  char buf[INET6_ADDRSTRLEN];
  // inet_pton's IPv4 form is four decimal parts of at most 255 without
  // leading zeros: the text is already the canonical one.
  if (inet_pton(AF_INET, s, bytes) == 1) return std::string(text);
  if (inet_pton(AF_INET6, s, bytes) != 1) return std::nullopt;
  // An IPv4-mapped address is the IPv4 address, as detection writes it.
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, bytes)) return std::string(inet_ntop(AF_INET, bytes + 12, buf, sizeof buf));
  return std::string(inet_ntop(AF_INET6, bytes, buf, sizeof buf));
}

bool ParseFeed(std::string_view gz, std::vector<Record>& out, std::string& err) {
  lineReader reader(gz);
  std::string lineErr;
  const bool read = reader.each(
      [&](int number, std::string_view raw) {
        const std::string_view line = TrimSpace(raw);
        if (line.empty()) return true;
        Record r;
        std::string why;
        if (!DecodeRecord(line, r, why)) {
          lineErr = fmt::format("feed line {} is not valid JSON: {}", number, why);
          return false;
        }
        if (r.IP.empty()) {
          lineErr = fmt::format("feed line {} has no ip", number);
          return false;
        }
        auto ip = CanonicalAddress(r.IP);
        if (!ip) {
          lineErr = fmt::format("feed line {} has an invalid ip {}", number, Quote(r.IP));
          return false;
        }
        r.IP = std::move(*ip);
        out.push_back(std::move(r));
        return true;
      },
      err);
  if (!read) return false;
  if (!lineErr.empty()) {
    err = std::move(lineErr);
    return false;
  }
  return true;
}

}  // namespace qv::grimlist
