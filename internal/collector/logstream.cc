// Reading a log file from its start, plain or compressed (gzip, xz, bzip2 by
// the file's suffix), and splitting what comes out into lines. The historical
// scan reads rotated logs this way; the collection pass reads live files
// through LineReader instead.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/collector/pass.h"

namespace qv::collector {

namespace {

constexpr size_t kFileBuffer = 64 << 10;

// One stream over one open file descriptor. With a filter the bytes pass
// through a libarchive decompressor, started at once (gzip, xz) or at the
// first read (bzip2, whose reader reports bad data only when read).
class fileStream final : public LogStream {
 public:
  fileStream(std::string path, int fd, int filter) : path_(std::move(path)), fd_(fd), filter_(filter) {}
  ~fileStream() override { (void)Close(); }

  Status start() {
    a_ = archive_read_new();
    if (!a_) return Failf("{}: cannot allocate a decompressor", path_);
    if (archive_read_append_filter(a_, filter_) != ARCHIVE_OK || archive_read_support_format_raw(a_) != ARCHIVE_OK ||
        archive_read_open_fd(a_, fd_, kFileBuffer) != ARCHIVE_OK) {
      return archiveError();
    }
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(a_, &entry) != ARCHIVE_OK) return archiveError();
    return {};
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Failf("read {}: stream is closed", path_);
    if (filter_ == ARCHIVE_FILTER_NONE) {
      for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) return std::unexpected(fileError("read", path_, errno));
      }
    }
    if (!a_) {
      if (auto s = start(); !s) return std::unexpected(s.error());
    }
    la_ssize_t r = archive_read_data(a_, buf, n);
    if (r < 0) return std::unexpected(archiveError().error());
    return static_cast<size_t>(r);
  }

  Status Close() override {
    Status first;
    if (a_) {
      if (archive_read_free(a_) != ARCHIVE_OK) first = Failf("close decompressor of {}", path_);
      a_ = nullptr;
    }
    if (fd_ >= 0) {
      if (::close(fd_) != 0 && first) first = std::unexpected(fileError("close", path_, errno));
      fd_ = -1;
    }
    return first;
  }

 private:
  std::unexpected<Error> archiveError() {
    const char* msg = a_ ? archive_error_string(a_) : nullptr;
    return Failf("decompress {}: {}", path_, msg ? msg : "unknown error");
  }

  std::string path_;
  int fd_;
  int filter_;
  struct archive* a_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<LogStream>> OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  int filter = ARCHIVE_FILTER_NONE;
  if (path.ends_with(".gz")) filter = ARCHIVE_FILTER_GZIP;
  else if (path.ends_with(".xz")) filter = ARCHIVE_FILTER_XZ;
  else if (path.ends_with(".bz2")) filter = ARCHIVE_FILTER_BZIP2;
  auto s = std::make_unique<fileStream>(path, fd, filter);
  if (filter == ARCHIVE_FILTER_GZIP || filter == ARCHIVE_FILTER_XZ) {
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
