// Reading a log file from its start, plain or compressed (gzip, xz, bzip2 by
// the file's suffix), and splitting what comes out into lines. The historical
// scan reads rotated logs this way; the collection pass reads live files
// through LineReader instead.
//
// The decompressors are zlib, liblzma and libbzip2 themselves: each checks
// its format's checksums (a gzip member's CRC and length included), reads
// concatenated streams, takes an empty stream as no data, and hands out what
// it decoded before any damage, which then ends the reading as an error.
#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/collector/pass.h"

namespace qv::collector {

namespace {

constexpr size_t kFileBuffer = 64 << 10;

// One decompressor. step decodes from the input into the output and moves
// both past what it used and made; finish says no more input will come. It
// gives true while there is more to do, false at the clean end of the data
// (every stream complete), or the damage it found.
class codec {
 public:
  virtual ~codec() = default;
  virtual Result<bool> step(const unsigned char*& in, size_t& inLen, char*& out, size_t& outLen, bool finish) = 0;
};

constexpr const char* kCutShort = "unexpected end of file";

// A library whose streams each end on their own and whose counters are 32
// bits: zlib for gzip members (each checked against its CRC and length) and
// libbzip2 for bzip2 streams (each block and the stream checked against their
// CRCs). Lib gives the stream type and its start, end, restart after a
// stream's end, and one decoding call: true to go on, false at the stream's
// end, or the damage found.
template <typename Lib>
class streamsCodec final : public codec {
 public:
  streamsCodec() { ok_ = Lib::start(s_); }
  ~streamsCodec() override {
    if (ok_) Lib::end(s_);
  }
  Result<bool> step(const unsigned char*& in, size_t& inLen, char*& out, size_t& outLen, bool finish) override {
    if (!ok_) return Failf("cannot start the {} decompressor", Lib::kName);
    if (inLen == 0) {
      if (!finish) return true;
      if (inStream_) return Fail(kCutShort);
      return false;
    }
    inStream_ = true;
    s_.next_in = reinterpret_cast<decltype(s_.next_in)>(const_cast<unsigned char*>(in));
    s_.avail_in = static_cast<unsigned>(std::min<size_t>(inLen, UINT32_MAX));
    s_.next_out = reinterpret_cast<decltype(s_.next_out)>(out);
    s_.avail_out = static_cast<unsigned>(std::min<size_t>(outLen, UINT32_MAX));
    const unsigned inBefore = s_.avail_in, outBefore = s_.avail_out;
    auto more = Lib::decode(s_);
    in += inBefore - s_.avail_in;
    inLen -= inBefore - s_.avail_in;
    out += outBefore - s_.avail_out;
    outLen -= outBefore - s_.avail_out;
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      inStream_ = false;  // a further stream may follow
      ok_ = Lib::restart(s_);
    }
    return true;
  }

 private:
  typename Lib::stream s_{};
  bool ok_ = false;
  bool inStream_ = false;
};

struct gzipLib {
  using stream = z_stream;
  static constexpr const char* kName = "gzip";
  static bool start(z_stream& z) { return inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
  static void end(z_stream& z) { inflateEnd(&z); }
  static bool restart(z_stream& z) { return inflateReset(&z) == Z_OK; }
  static Result<bool> decode(z_stream& z) {
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) return false;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return true;
    return Fail(z.msg ? z.msg : "invalid compressed data");
  }
};

struct bzip2Lib {
  using stream = bz_stream;
  static constexpr const char* kName = "bzip2";
  static bool start(bz_stream& s) { return BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK; }
  static void end(bz_stream& s) { BZ2_bzDecompressEnd(&s); }
  static bool restart(bz_stream& s) {
    end(s);
    s = bz_stream{};
    return start(s);
  }
  static Result<bool> decode(bz_stream& s) {
    int rc = BZ2_bzDecompress(&s);
    if (rc == BZ_STREAM_END) return false;
    if (rc == BZ_OK) return true;
    if (rc == BZ_DATA_ERROR_MAGIC) return Fail("not bzip2 data");
    if (rc == BZ_DATA_ERROR) return Fail("compressed data is corrupt");
    if (rc == BZ_MEM_ERROR) return Fail("out of memory");
    return Failf("bzip2 decoder error {}", rc);
  }
};

// xz streams (concatenated ones too), each block checked.
class xzCodec final : public codec {
 public:
  xzCodec() { ok_ = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK; }
  ~xzCodec() override { lzma_end(&s_); }
  Result<bool> step(const unsigned char*& in, size_t& inLen, char*& out, size_t& outLen, bool finish) override {
    if (!ok_) return Fail("cannot start the xz decompressor");
    if (inLen == 0 && !finish) return true;
    s_.next_in = in;
    s_.avail_in = inLen;
    s_.next_out = reinterpret_cast<uint8_t*>(out);
    s_.avail_out = outLen;
    lzma_ret rc = lzma_code(&s_, finish ? LZMA_FINISH : LZMA_RUN);
    in += inLen - s_.avail_in;
    inLen = s_.avail_in;
    out += outLen - s_.avail_out;
    outLen = s_.avail_out;
    switch (rc) {
      case LZMA_OK: return true;
      case LZMA_STREAM_END: return false;
      case LZMA_BUF_ERROR: return finish ? Fail(kCutShort) : Result<bool>(true);
      case LZMA_FORMAT_ERROR: return Fail("not in xz format");
      case LZMA_DATA_ERROR: return Fail("compressed data is corrupt");
      case LZMA_MEM_ERROR: return Fail("out of memory");
      default: return Failf("xz decoder error {}", static_cast<int>(rc));
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

// One stream over one open file descriptor, decompressed through a codec
// when the file has one. Decoded bytes are handed out before the damage that
// follows them is reported; after an error every read repeats it.
class fileStream final : public LogStream {
 public:
  fileStream(std::string path, int fd, std::unique_ptr<codec> c)
      : path_(std::move(path)), fd_(fd), codec_(std::move(c)) {
    if (codec_) {
      in_.resize(kFileBuffer);
      out_.resize(kFileBuffer);
    }
  }
  ~fileStream() override { (void)Close(); }

  // Decodes up to the first bytes: data that is not of the file's format
  // fails here.
  Status start() { return fill(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Failf("read {}: stream is closed", path_);
    if (!codec_) {
      for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) return std::unexpected(fileError("read", path_, errno));
      }
    }
    if (outPos_ == outEnd_) {
      if (auto s = fill(); !s) return std::unexpected(s.error());
      if (outPos_ == outEnd_) return 0;
    }
    size_t k = std::min(n, outEnd_ - outPos_);
    std::memcpy(buf, out_.data() + outPos_, k);
    outPos_ += k;
    return k;
  }

  Status Close() override {
    Status first;
    codec_.reset();
    if (fd_ >= 0) {
      if (::close(fd_) != 0) first = std::unexpected(fileError("close", path_, errno));
      fd_ = -1;
    }
    return first;
  }

 private:
  // Refills the output buffer once it is drained: at least one byte, or none
  // at the clean end, or the damage found before any byte.
  Status fill() {
    outPos_ = outEnd_ = 0;
    if (err_) return std::unexpected(*err_);
    while (outEnd_ == 0 && !done_) {
      if (inPos_ == inEnd_ && !inEOF_) {
        ssize_t r;
        do {
          r = ::read(fd_, in_.data(), in_.size());
        } while (r < 0 && errno == EINTR);
        if (r < 0) return remember(fileError("read", path_, errno));
        inPos_ = 0;
        inEnd_ = static_cast<size_t>(r);
        if (r == 0) inEOF_ = true;
        else sawInput_ = true;
      }
      // An empty file under a compressed name holds no data, no damage.
      if (inEOF_ && !sawInput_) break;
      const unsigned char* in = reinterpret_cast<const unsigned char*>(in_.data()) + inPos_;
      size_t inLen = inEnd_ - inPos_;
      char* out = out_.data();
      size_t outLen = out_.size();
      auto more = codec_->step(in, inLen, out, outLen, inEOF_);
      inPos_ = inEnd_ - inLen;
      outEnd_ = out_.size() - outLen;
      if (!more) {
        Error e(fmt::format("decompress {}: {}", path_, more.error().message()));
        if (outEnd_ > 0) {
          err_ = std::move(e);  // after the bytes decoded before it
          return {};
        }
        return remember(std::move(e));
      }
      if (!*more) done_ = true;
    }
    return {};
  }

  Status remember(Error e) {
    err_ = e;
    return std::unexpected(std::move(e));
  }

  std::string path_;
  int fd_;
  std::unique_ptr<codec> codec_;
  std::string in_, out_;
  size_t inPos_ = 0, inEnd_ = 0, outPos_ = 0, outEnd_ = 0;
  bool inEOF_ = false, sawInput_ = false, done_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<std::unique_ptr<LogStream>> OpenLogFile(const std::string& path) {
  auto fd = openLogFD(path);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<codec> c;
  if (path.ends_with(".gz")) c = std::make_unique<streamsCodec<gzipLib>>();
  else if (path.ends_with(".xz")) c = std::make_unique<xzCodec>();
  else if (path.ends_with(".bz2")) c = std::make_unique<streamsCodec<bzip2Lib>>();
  const bool startNow = c && !path.ends_with(".bz2");  // bzip2 reports bad data only when read
  auto s = std::make_unique<fileStream>(path, *fd, std::move(c));
  if (startNow) {
    if (auto st = s->start(); !st) return std::unexpected(st.error());
  }
  return std::unique_ptr<LogStream>(std::move(s));
}

// ---- lines ----

Result<bool> LineStream::Next(std::string_view& line) {
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + pos_, '\n', end_ - pos_)) {
      size_t at = static_cast<const char*>(nl) - buf_.data();
      line = std::string_view(buf_.data() + pos_, at - pos_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos_ = at + 1;
      return true;
    }
    if (eof_) {
      if (pos_ == end_) return false;
      line = std::string_view(buf_.data() + pos_, end_ - pos_);
      pos_ = end_;
      return true;
    }
    // No line end in what is held: keep the partial line at the front, grow
    // the buffer when the line fills it, and read more.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() > kMaxLine) return Failf("{}: line longer than {} bytes", path_, kMaxLine);
      buf_.resize(std::min(buf_.size() * 2, kMaxLine + 1));
    }
    auto got = s_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
}

// ---- sniffing a stream ----

sniffResult sniffReader(LogStream& s, const std::string& path) {
  LineStream lines(s, path);
  std::vector<std::string> kept;
  int64_t total = 0;
  std::string_view line;
  while (kept.size() < kSampleLines && total < kTailSample) {
    auto more = lines.Next(line);
    if (!more || !*more) break;
    total += static_cast<int64_t>(line.size()) + 1;
    if (total > kTailSample) break;
    if (!TrimSpace(line).empty()) kept.emplace_back(line);
  }
  if (kept.empty()) {
    sniffResult v;
    v.path = path;
    return v;
  }
  return sniffLines(kept, path);
}

}  // namespace qv::collector
