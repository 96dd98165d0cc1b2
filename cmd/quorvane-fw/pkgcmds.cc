/*
 * Checks a signed package that lies in a folder its own user can write, installs it through
 * synopkg as root, and starts, stops or queries the service. An install flows one way:
 * openVerified hashes the file and hands on the open descriptor with its digest, stageVerified
 * copies from that descriptor and compares digests again, and runSynopkg gets the path of the
 * copy. For a downgrade that last step runs between lowerInfoVersion and infoRestore::run.
 * runInstall and runSvc turn the outcome into one answer and an exit status.
 */
#include "cmd/quorvane-fw/pkgcmds.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cmd/quorvane-fw/answer.h"
#include "cmd/quorvane-fw/helper.h"
#include "cmd/quorvane-fw/tools.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"

namespace qv::fw {

std::chrono::milliseconds synopkgTimeout = std::chrono::minutes(10);

// Closes the descriptor held so far before taking over the other's. Without the test for
// self-assignment the object would close its own descriptor and then go on holding the dead
// number.
ownedFd& ownedFd::operator=(ownedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

ownedFd::~ownedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string sysText(int e) { return std::strerror(e); }

// Standard base64 with padding; none when it does not decode whole.
std::optional<std::string> decodeBase64(std::string_view text) {
  text = TrimSpace(text);
  std::string out(text.size(), '\0');
  size_t len = 0;
  // With no place given for the end of parsing, libsodium fails on characters left over instead of
  // decoding a prefix.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string hexOf(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// The whole content of an open file from its current position.
Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysText(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces the whole content of an open file.
Status overwrite(int fd, std::string_view data) {
  // The offset stands at the end after readAll. Cutting the file without going back would make the
  // next write start there and leave a run of zero bytes in front.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return Fail(sysText(errno));
  return writeAll(fd, data);
}

// Opens a regular file in a folder without following a link and without
// blocking on a pipe planted in its place.
Result<ownedFd> openRegularAt(int dirfd, const std::string& name, int flags) {
  // Callers pass a bare file name, so O_NOFOLLOW covers all of it; a link fails with ELOOP.
  // O_NONBLOCK lets a read-only open of a pipe return without a writer, and the type test below
  // turns it away.
  ownedFd f(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) return Fail(sysText(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Fail(sysText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  ::fcntl(f.get(), F_SETFL, ::fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
  return f;
}

// Removes name in the folder dirfd with everything below it, descending only
// through folders opened without following links; a link is removed itself.
Status removeAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status{} : Fail(sysText(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // Should the folder be swapped for a link after fstatat, O_NOFOLLOW makes this open fail
    // instead of leading the removal elsewhere.
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Fail(sysText(errno));
    DIR* d = ::fdopendir(sub);
    if (!d) {
      int e = errno;
      ::close(sub);
      return Fail(sysText(e));
    }
    // The names are gathered before anything is removed, because deleting entries while readdir is
    // under way can upset what it returns next.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    Status st2{};
    for (const auto& n : names) {
      if (st2 = removeAt(::dirfd(d), n); !st2) break;
    }
    ::closedir(d);
    if (!st2) return st2;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return Fail(sysText(errno));
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return Fail(sysText(errno));
  return {};
}

std::string installFailure(const synopkgRun& r) {
  return fmt::format("synopkg install failed: {} ({})", r.error, firstLine(r.output));
}

// Holds back, for its lifetime, every signal that would end this process
// from outside (a Ctrl-C or hangup of the caller's terminal, a kill): an
// install it cut short would leave INFO lowered and the staged copy behind.
// A signal that came meanwhile takes effect when the old mask returns.
class signalsHeld {
 public:
  signalsHeld() {
    sigset_t all;
    ::sigfillset(&all);
    // Faults of this process's own making, and the children's ends.
    for (int s : {SIGCHLD, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) ::sigdelset(&all, s);
    ::pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~signalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  signalsHeld(const signalsHeld&) = delete;
  signalsHeld& operator=(const signalsHeld&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::string keyID(std::string_view keyText) {
  auto key = decodeBase64(keyText);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return "invalid";
  unsigned char digest[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  return hexOf(digest, 4);
}

// Keeps one open folder, cur, and a stack of components still to walk. The next component is
// opened relative to cur without following links, so renaming a folder already passed cannot
// redirect the walk. A link is read, and the components of its target take its place on the stack.
Result<ownedFd> openFolder(std::string_view path, folderWalk how) {
  ownedFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return Fail(sysText(errno));
  // Looks at cur through its descriptor, so the folder judged is the one the walk stands in. Group
  // or world write fails even with root as owner: 0775 is refused, 0755 passes.
  auto rootsAlone = [&](const std::string& name) -> Status {
    if (!how.rootOnly) return {};
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return Fail(sysText(errno));
    if (st.st_uid != 0 || (st.st_mode & 0022) != 0) {
      return Failf("{} is not a folder of root's alone", name);
    }
    return {};
  };
  if (auto st = rootsAlone("/"); !st) return std::unexpected(st.error());
  std::vector<std::string> todo = pathComponents(path);
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    int next = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && how.create) {
      if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) return Fail(sysText(errno));
      next = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next >= 0) {
      cur = ownedFd(next);
      if (auto st = rootsAlone(comp); !st) return std::unexpected(st.error());
      continue;
    }
    // Saved before fstatat can overwrite it. With O_DIRECTORY and O_NOFOLLOW a link and a plain
    // file can fail alike, so the entry's type decides whether to read a link or report this first
    // error.
    int e = errno;
    struct stat st {}, here {};
    if (::fstatat(cur.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      return Fail(sysText(e));
    }
    if (::fstat(cur.get(), &here) != 0) return Fail(sysText(errno));
    // This holds with or without rootOnly. The folder is judged and not the link's owner, since
    // whoever can write the folder can replace the link.
    if (here.st_uid != 0 || (here.st_mode & 0022) != 0) {
      return Failf("{} is a symbolic link in a folder that is not root's alone", comp);
    }
    // Counts over the whole walk, so links that point at each other end with ELOOP after 40
    // instead of looping for ever.
    if (++links > 40) return Fail(sysText(ELOOP));
    std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
    ssize_t n = ::readlinkat(cur.get(), comp.c_str(), target.data(), target.size());
    if (n < 0) return Fail(sysText(errno));
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
      cur = ownedFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (cur.get() < 0) return Fail(sysText(errno));
    }
    auto more = pathComponents(target);
    // Pushed last first: with "c" still to walk and a target of "a/b" the stack becomes c, b, a
    // and is taken as a, b, c.
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
  }
  return cur;
}

// Checks in a fixed order: place, file type, digest, key, then signature. The caller's digest is
// merely compared with the one computed here; the signature is what ties the bytes to the release
// key.
Result<verifiedPackage> openVerified(std::string_view p, std::string_view h, std::string_view b,
                                     std::string_view keyText) {
  const std::string clean = CleanPath(p);
  // This compares text after cleaning, so "update/../update/q.spk" passes and "update/sub/q.spk"
  // does not. Links are dealt with by the two opens that follow.
  if (DirName(clean) != kUpdateDir) return Failf("refusing a package outside {}", kUpdateDir);
  auto dir = openFolder(kUpdateDir);
  if (!dir) return FailWrap(dir.error(), "cannot open the package");
  auto f = openRegularAt(dir->get(), BaseName(clean), O_RDONLY);
  if (!f) {
    // This message goes out without the prefix. It is matched by its text, so it must stay the
    // same as in openRegularAt.
    if (f.error().message() == "not a regular file") return std::unexpected(f.error());
    return FailWrap(f.error(), "cannot open the package");
  }
  crypto_hash_sha256_state state;
  ::crypto_hash_sha256_init(&state);
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("cannot read the package: {}", sysText(errno));
    if (n == 0) break;
    ::crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  verifiedPackage pkg;
  unsigned char* digest = pkg.digest.data();
  ::crypto_hash_sha256_final(&state, digest);
  if (AsciiLower(TrimSpace(h)) != hexOf(digest, pkg.digest.size())) {
    return Fail("SHA-256 does not match what the caller claimed");
  }
  auto key = decodeBase64(keyText);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return Fail("this helper has no usable verification key");
  auto sig = decodeBase64(b);
  if (!sig) return Fail("signature is not valid base64");
  // The verifier reads a full signature's length whatever it is given, so the size must be tested
  // first. What is signed is the 32 raw digest bytes, not their hex text.
  if (sig->size() != crypto_sign_BYTES ||
      ::crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()), digest, pkg.digest.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return Fail("Ed25519 signature verification failed");
  }
  // The descriptor itself is handed on, its offset at the end of the file; opening the path again
  // could reach a different file.
  pkg.file = std::move(*f);
  return pkg;
}

Result<std::string> stageVerified(const verifiedPackage& pkg) {
  const std::string dirPath(kStagingDir), filePath(kStagedPackage), name = BaseName(dirPath);
  const int fd = pkg.file.get();
  if (::lseek(fd, 0, SEEK_SET) < 0) return Failf("cannot rewind the verified package: {}", sysText(errno));
  // Only root can write anywhere along this path, so the path handed to the
  // package manager leads to the copy written here for as long as it runs.
  auto parent = openFolder(kStagingParent, {.rootOnly = true, .create = true});
  if (!parent) return FailWrap(parent.error(), "cannot create " + dirPath);
  if (auto st = removeAt(parent->get(), name); !st) return FailWrap(st.error(), "cannot clear " + dirPath);
  if (::mkdirat(parent->get(), name.c_str(), 0700) != 0) return Failf("cannot create {}: {}", dirPath, sysText(errno));
  ownedFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The umask can take bits away from the modes given at creation; setting them on the open
  // descriptor makes 0700 here and 0600 below exact.
  if (dir.get() < 0 || ::fchmod(dir.get(), 0700) != 0) return Failf("cannot secure {}: {}", dirPath, sysText(errno));
  ownedFd copy(::openat(dir.get(), "package.spk", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) return Failf("cannot create {}: {}", filePath, sysText(errno));
  if (::fchmod(copy.get(), 0600) != 0) return Failf("cannot create {}: {}", filePath, sysText(errno));
  crypto_hash_sha256_state state;
  ::crypto_hash_sha256_init(&state);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("cannot stage the verified package: {}", sysText(errno));
    if (n == 0) break;
    ::crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(buf), static_cast<unsigned long long>(n));
    if (auto w = writeAll(copy.get(), {buf, static_cast<size_t>(n)}); !w) {
      return FailWrap(w.error(), "cannot stage the verified package");
    }
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> copied{};
  ::crypto_hash_sha256_final(&state, copied.data());
  // Comparing the copy's own digest with the checked one catches a package rewritten in place,
  // including bytes appended to it. The file is deleted at once; the folder is left to
  // removeStaged.
  if (copied != pkg.digest) {
    (void)::unlinkat(dir.get(), "package.spk", 0);
    return Fail("cannot stage the verified package: it changed after it was checked");
  }
  if (::fsync(copy.get()) != 0) return Failf("cannot flush the verified package: {}", sysText(errno));
  // Closed by hand, because a destructor cannot report that closing failed. release() comes first
  // so that copy's destructor does not close the same number again.
  if (::close(copy.release()) != 0) return Failf("cannot flush the verified package: {}", sysText(errno));
  return filePath;
}

void removeStaged() {
  if (auto parent = openFolder(kStagingParent, {.rootOnly = true})) {
    (void)removeAt(parent->get(), BaseName(std::string(kStagingDir)));
  }
}

std::string versionLine(std::string_view text) {
  for (const auto& line : Split(text, "\n")) {
    std::string_view t = TrimSpace(line);
    if (!t.starts_with("version=")) continue;
    t.remove_prefix(8);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return std::string(t);
  }
  return "";
}

namespace {

// Opened afresh for lowering and again for restoring, because the package manager may have put a
// new file under the name in between.
Result<ownedFd> openInfo() {
  auto dir = openFolder(kPackageDir);
  if (!dir) return std::unexpected(dir.error());
  return openRegularAt(dir->get(), "INFO", O_RDWR);
}

}  // namespace

// Saves the text and mode, then rewrites the file in place. While the package manager runs, the
// installed version reads as 0.0.1.
Result<infoRestore> lowerInfoVersion() {
  auto f = openInfo();
  if (!f) return std::unexpected(f.error());
  auto text = readAll(f->get());
  if (!text) return std::unexpected(text.error());
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) return Fail(sysText(errno));
  auto lines = Split(*text, "\n");
  for (auto& line : lines) {
    if (TrimSpace(line).starts_with("version=")) line = "version=\"0.0.1\"";
  }
  if (auto w = overwrite(f->get(), Join(lines, "\n")); !w) return std::unexpected(w.error());
  return infoRestore{.text = *text, .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

void infoRestore::run() const {
  auto f = openInfo();
  if (!f) return;
  auto now = readAll(f->get());
  // 0.0.1 serves as the mark of the lowered file. If INFO now says 1.1.0-0007, the install brought
  // its own and the old text must not cover it.
  if (!now || versionLine(*now) != "0.0.1") return;
  if (overwrite(f->get(), text)) (void)::fchmod(f->get(), mode);
}

// Failures come in two shapes: a tool not vetted, not started or out of time gives an error and no
// output, whereas a run that ended badly keeps its output beside the error.
synopkgRun runSynopkg(std::string_view verb, std::string_view arg) {
  auto file = vetted(kSynopkg);
  if (!file) return {.ok = false, .output = {}, .error = fmt::format("{}: {}", kSynopkg, file.error().message())};
  proc::Options o;
  o.program = *file;
  o.args = {std::string(kSynopkg), std::string(verb), arg.empty() ? std::string("Quorvane") : std::string(arg)};
  o.env = std::vector<std::string>{};
  o.mergeStderr = true;
  o.timeout = synopkgTimeout;
  auto r = proc::Run(o);
  if (!r) return {.ok = false, .output = {}, .error = r.error().message()};
  if (r->timedOut) {
    return {.ok = false, .output = {}, .error = fmt::format("{} {} did not finish within 10 minutes", kSynopkg, verb)};
  }
  if (!r->Success()) return {.ok = false, .output = r->out, .error = proc::Describe(*r)};
  return {.ok = true, .output = r->out, .error = {}};
}

namespace {

// The install of a package that passed its checks: stage the copy, lower
// INFO for a downgrade, run the package manager. Writes the answer and gives
// the status; INFO, when lowered, is back before it returns.
int installVerified(const verifiedPackage& pkg, bool downgrade, std::string_view keyText, std::ostream& out) {
  auto staged = stageVerified(pkg);
  if (!staged) {
    emit(out, {.action = "install", .error = staged.error().message()});
    return kExitPackage;
  }
  std::optional<infoRestore> restore;
  if (downgrade) {
    auto lowered = lowerInfoVersion();
    if (!lowered) {
      emit(out, {.action = "install", .error = "cannot prepare INFO for downgrade: " + lowered.error().message()});
      return kExitInstall;
    }
    restore = std::move(*lowered);
  }
  int code = kExitDone;
  if (synopkgRun r = runSynopkg("install", *staged); !r.ok) {
    emit(out, {.action = "install", .via = std::string(kSynopkg), .error = installFailure(r)});
    code = kExitInstall;
  } else {
    emit(out, {.action = "install", .via = std::string(kSynopkg), .installed = true, .keyID = keyID(keyText)});
  }
  if (restore) restore->run();
  return code;
}

}  // namespace

// Reads all the flags first, then either probes or installs. The package is verified before
// signals are held, so a long check can still be interrupted; from staging to clean-up the run
// cannot be ended from outside, except by SIGKILL.
int runInstall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::string_view keyText) {
  std::string spk, sha, sig;
  bool capable = false, downgrade = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = a == "-spk" ? &spk : a == "-sha256" ? &sha : a == "-sig" ? &sig : nullptr;
    if (value) {
      // The word after a value flag is taken as it is, even one that looks like a flag; "-sig" at
      // the end has none and is a usage error. When a flag is repeated the last value stands.
      if (i + 1 == args.size()) {
        err << kUsage;
        return kExitUsage;
      }
      *value = args[++i];
    } else if (a == "-capable") {
      capable = true;
    } else if (a == "-downgrade") {
      downgrade = true;
    } else {
      err << kUsage;
      return kExitUsage;
    }
  }
  if (capable) {
    result r{.action = "install", .keyID = keyID(keyText)};
    if (auto v = vetted(kSynopkg); !v) {
      r.error = fmt::format("{}: {}", kSynopkg, v.error().message());
      emit(out, r);
      return kExitInstall;
    }
    r.capable = true;
    emit(out, r);
    return kExitDone;
  }
  if (spk.empty() || sha.empty() || sig.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  auto pkg = openVerified(spk, sha, sig, keyText);
  if (!pkg) {
    emit(out, {.action = "install", .error = pkg.error().message()});
    return kExitPackage;
  }
  // Must live past removeStaged: signals held back are delivered when it goes out of scope, and by
  // then the copy is already gone.
  const signalsHeld held;
  int code = installVerified(*pkg, downgrade, keyText, out);
  removeStaged();
  return code;
}

int runSvc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || (args[0] != "-start" && args[0] != "-stop" && args[0] != "-status")) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string verb = args[0].substr(1);
  synopkgRun r = runSynopkg(verb, "");
  result a{.action = "svc " + verb, .via = std::string(kSynopkg), .error = r.error};
  a.output = std::string(TrimSpace(r.output));
  emit(out, a);
  // Whatever non-zero status synopkg ends with becomes kExitInstall here; the error text describes
  // the run, and the output is given in either case.
  return r.ok ? kExitDone : kExitInstall;
}

}  // namespace qv::fw
