// The program's executable inside a package (.spk: a tar holding
// package.tgz, a gzip tar of the target tree), read as a stream so that a
// large package never sits in memory; and asking an executable its version.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

constexpr std::string_view kInnerName = "package.tgz";
constexpr std::string_view kExeEntry = "bin/quorvane";

// archive_read_free also closes an archive that is still open, so the early returns below need no
// cleanup of their own.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s ? s : "archive read error");
}

// The inner archive reads its bytes from the outer one's current entry.
struct Inner {
  // Borrowed, not owned: the outer archive must stay open and on the package.tgz entry for as long
  // as the inner one reads.
  archive* outer;
  // libarchive goes on reading from this buffer after the callback has returned, so it must live
  // until the next call and cannot be a local of readInner.
  std::array<char, 64 * 1024> buf;
};

// The result of archive_read_data fits what libarchive expects of a read callback: the number of
// bytes, 0 at the end of the entry, negative on an error.
la_ssize_t readInner(archive*, void* data, const void** out) {
  auto* in = static_cast<Inner*>(data);
  *out = in->buf.data();
  return archive_read_data(in->outer, in->buf.data(), in->buf.size());
}

// Copies the current entry (size bytes) of a into dest, created 0755.
Status copyEntry(archive* a, const std::string& dest, int64_t size) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return std::unexpected(ErrnoError("create", dest, errno));
  std::array<char, 64 * 1024> buf;
  int64_t left = size;
  while (left > 0) {
    la_ssize_t n = archive_read_data(a, buf.data(), std::min<int64_t>(left, buf.size()));
    if (n == 0) break;  // ends early: the caller's version check decides
    if (n < 0) {
      Error e = archiveError(a);
      ::close(fd);
      ::unlink(dest.c_str());
      return std::unexpected(e);
    }
    // write may take fewer bytes than offered, so it is repeated from done until all n bytes are
    // out.
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0) {
        Error e = ErrnoError("write", dest, errno);
        ::close(fd);
        ::unlink(dest.c_str());
        return std::unexpected(e);
      }
      done += w;
    }
    left -= n;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(ErrnoError("close", dest, errno));
  return {};
}

}  // namespace

Status extractBinary(const std::string& spk, const std::string& dest) {
  ArchivePtr outer(archive_read_new());
  archive_read_support_format_tar(outer.get());
  // The outer tar must be uncompressed; only the inner one gets the gzip filter.
  archive_read_support_filter_none(outer.get());
  if (archive_read_open_filename(outer.get(), spk.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archiveError(outer.get()));
  }
  archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(outer.get(), &e);
    if (rc == ARCHIVE_EOF) return Fail("no package.tgz inside");
    // libarchive's error codes fall as they get worse: a warning carries on, while ARCHIVE_FAILED
    // and ARCHIVE_FATAL lie below ARCHIVE_WARN and end the search.
    if (rc < ARCHIVE_WARN) return std::unexpected(archiveError(outer.get()));
    const char* name = archive_entry_pathname(e);
    // The loop stops on this header without moving on, since readInner takes its bytes from the
    // entry the outer archive stands on.
    if (name && BaseName(name) == kInnerName) break;
  }
  auto inner = std::make_unique<Inner>();
  inner->outer = outer.get();
  ArchivePtr tgz(archive_read_new());
  archive_read_support_format_tar(tgz.get());
  archive_read_support_filter_gzip(tgz.get());
  if (archive_read_open(tgz.get(), inner.get(), nullptr, readInner, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archiveError(tgz.get()));
  }
  while (true) {
    int rc = archive_read_next_header(tgz.get(), &e);
    if (rc == ARCHIVE_EOF) return Failf("no {} inside package.tgz", kExeEntry);
    if (rc < ARCHIVE_WARN) return std::unexpected(archiveError(tgz.get()));
    std::string_view name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    // Both ./bin/quorvane and bin/quorvane match, but x/bin/quorvane does not: unlike for
    // package.tgz above, the whole path counts here.
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name == kExeEntry) return copyEntry(tgz.get(), dest, archive_entry_size(e));
  }
}

Result<std::string> binaryVersion(const std::string& exe, std::chrono::milliseconds limit) {
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat", exe, errno));
  // One execute bit of the three is enough here; whether this user may run the file shows in the
  // run itself.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return Fail("not an executable file");
  auto out = proc::Run({.args = {exe, "version"}, .timeout = limit, .mergeStderr = true});
  if (!out) return std::unexpected(out.error());
  if (out->timedOut) return Failf("did not answer within {}s", limit.count() / 1000);
  std::string text = Trimmed(out->out);
  if (!out->Success()) return Failf("{} (output: {})", proc::Describe(*out, limit), text);
  std::vector<std::string> fields;
  // Blanks and line breaks both separate words and empty ones are dropped, so output starting with
  // "quorvane r1234-20240102" gives r1234-20240102, the second word.
  for (const auto& f : Split(text, " ")) {
    for (const auto& g : Split(f, "\n")) {
      if (!TrimSpace(g).empty()) fields.push_back(Trimmed(g));
    }
  }
  if (fields.size() < 2) return Failf("unreadable version output: {}", Quote(text));
  return fields[1];
}

// The executable is unpacked under a fixed name and then run with "version", so its path is
// returned only when it starts on this host. An empty expected skips the comparison; a file that
// does not run or reports another version is removed.
Result<std::string> ExtractSPKBinary(const std::string& spk, const std::string& dir, std::string_view expected,
                                     const Logf& log) {
  if (auto st = ensureOwnDir(dir); !st) return std::unexpected(st.error());
  const std::string dest = JoinPath(dir, "quorvane.rollback");
  ::unlink(dest.c_str());  // created anew below, never written through
  if (auto st = extractBinary(spk, dest); !st) return FailWrap(st.error(), "extract executable from " + BaseName(spk));
  auto v = binaryVersion(dest);
  if (!v) {
    ::unlink(dest.c_str());
    return FailWrap(v.error(), "the extracted executable does not run");
  }
  if (!expected.empty() && *v != expected) {
    ::unlink(dest.c_str());
    return Failf("the extracted executable reports {}, expected {}", *v, expected);
  }
  logf(log, fmt::format("INFO [spk] fallback executable ready and runnable: {} ({})", BaseName(dest), *v));
  return dest;
}

}  // namespace qv::updater
