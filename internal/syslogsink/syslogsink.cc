/*
 * Formats messages as traditional syslog records and sends them over Unix sockets, with notices
 * and errors on separate connections. Open dials both up front and hands back a Sink even on
 * failure, then one without a writer. A message passes from Notice or Err through Sink::write,
 * which holds the sink's lock and flattens the text, to the conn of its severity, which adds the
 * header and sends. conn has no lock of its own and relies on the sink's. The process-wide sink
 * sits behind a second lock, held while it is opened or replaced.
 */
#include "internal/syslogsink/syslogsink.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/base/timetext.h"

namespace qv::syslogsink {

namespace {

constexpr int kSeverityError = 3;
constexpr int kSeverityNotice = 5;

Error socketError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} unix {}: {}", op, path, std::strerror(err)));
}

// One connection to the local syslog socket at one priority.
class conn {
 public:
  // The paths are copied because a later write may have to dial them again, when the caller's span
  // may be gone.
  conn(std::string tag, int priority, std::span<const std::string> paths)
      : tag_(std::move(tag)), priority_(priority), paths_(paths.begin(), paths.end()) {}
  ~conn() { close(); }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Connects to the first socket that takes a datagram, else a stream
  // connection.
  Status connect() {
    close();
    Error last("no syslog socket path");
    for (const auto& path : paths_) {
      // Both types are tried on one path before the next path, so a stream socket on an early path
      // wins over a datagram socket on a later one. If nothing connects, the error returned is
      // from the last path's stream attempt.
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        auto s = dial(path, type);
        if (s) return {};
        last = s.error();
      }
    }
    return std::unexpected(last);
  }

  // The traditional local form: "<pri>Mmm dd hh:mm:ss tag[pid]: message\n".
  // A failed write reconnects once and writes again.
  Status write(std::string_view message) {
    std::string record = format(message);
    if (fd_ >= 0) {
      if (auto s = send(record); s) return {};
    }
    if (auto c = connect(); !c) return c;
    return send(record);
  }

  Status close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return std::unexpected(socketError("close", path_, errno));
    return {};
  }

 private:
  Status dial(const std::string& path, int type) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, which leaves room for the terminating
    // zero from the {} above.
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(Error("dial unix " + path + ": path too long"));
    std::copy(path.begin(), path.end(), addr.sun_path);
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(socketError("dial", path, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // Saved first, since ::close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(socketError("dial", path, e));
    }
    fd_ = fd;
    path_ = path;
    return {};
  }

  Status send(const std::string& record) {
    size_t off = 0;
    while (off < record.size()) {
      // A stream socket may take part of a record, hence the loop. MSG_NOSIGNAL turns a vanished
      // peer into an error instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(fd_, record.data() + off, record.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        // Sets fd_ to -1, which is what makes write dial again; path_ survives for the error text.
        close();
        return std::unexpected(socketError("write", path_, e));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  std::string format(std::string_view message) const {
    std::time_t now = std::chrono::system_clock::to_time_t(Now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string out = fmt::format("<{}>{} {}[{}]: {}", priority_, stamp, tag_, ::getpid(), message);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
  }

  std::string tag_;
  int priority_;
  std::vector<std::string> paths_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace

// The writer pair: notices and errors.
class unixWriter {
 public:
  // Priority is facility * 8 plus severity: for daemon, 3 * 8 + 5 = 29 for notices and 3 * 8 + 3 =
  // 27 for errors.
  unixWriter(const std::string& tag, int facility, std::span<const std::string> paths)
      : notices(tag, facility * 8 + kSeverityNotice, paths), errors(tag, facility * 8 + kSeverityError, paths) {}
  conn notices;
  conn errors;
};

std::span<const std::string> DefaultPaths() {
  static const std::string paths[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

int FacilityNumber(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  if (n == "user") return 1;
  if (n == "daemon") return 3;
  if (n == "auth") return 4;
  if (n == "authpriv") return 10;
  // The length is tested before n[5] is read. "local3" gives 16 + 3 = 19, while "local8" falls
  // through to 3.
  if (n.size() == 6 && HasPrefix(n, "local") && n[5] >= '0' && n[5] <= '7') return 16 + (n[5] - '0');
  return 3;
}

std::string OneLine(std::string_view message) {
  std::string_view m = TrimSpace(message);
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    if (c == '\n') out += " | ";
    else out.push_back(c);
  }
  return out;
}

Sink::Sink(std::unique_ptr<unixWriter> w) : w_(std::move(w)) {}

// Defined here, where unixWriter is a complete type, as the unique_ptr needs to delete it.
Sink::~Sink() { (void)Close(); }

bool Sink::Available() {
  std::lock_guard lock(mu_);
  return w_ && !closed_;
}

Status Sink::Notice(std::string_view message) { return write(message, false); }
Status Sink::Err(std::string_view message) { return write(message, true); }

Status Sink::write(std::string_view message, bool asError) {
  std::lock_guard lock(mu_);
  // The closed_ test matters: a closed conn would simply dial again on the next write.
  if (!w_ || closed_) return {};
  std::string line = OneLine(message);
  return asError ? w_->errors.write(line) : w_->notices.write(line);
}

Status Sink::Close() {
  std::lock_guard lock(mu_);
  if (!w_ || closed_) return {};
  closed_ = true;
  auto a = w_->notices.close();
  // Runs before either result is looked at, so a failed first close cannot leave this connection
  // open.
  auto b = w_->errors.close();
  if (!a) return a;
  return b;
}

OpenResult Open(std::string_view tag, std::string_view facility, std::span<const std::string> paths) {
  std::string t = tag.empty() ? std::string("quorvane") : std::string(tag);
  auto w = std::make_unique<unixWriter>(t, FacilityNumber(facility), paths);
  Status s = w->notices.connect();
  if (s) {
    s = w->errors.connect();
    if (!s) (void)w->notices.close();
  }
  if (!s) {
    return OpenResult{std::unique_ptr<Sink>(new Sink(nullptr)), FailWrap(s.error(), "open syslog")};
  }
  return OpenResult{std::unique_ptr<Sink>(new Sink(std::move(w))), {}};
}

namespace {

struct systemState {
  std::mutex mu;
  std::unique_ptr<Sink> sink;
  std::vector<std::string> paths{DefaultPaths().begin(), DefaultPaths().end()};
};

systemState& sys() {
  static systemState s;
  return s;
}

}  // namespace

Sink& System() {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  // The open status is dropped; after a failure the writerless sink stays in place and later calls
  // return it.
  if (!s.sink) s.sink = Open("quorvane", "", s.paths).sink;
  return *s.sink;
}

void SetSystemPathsForTest(std::vector<std::string> paths) {
  auto& s = sys();
  std::lock_guard lock(s.mu);
  // Destroys the sink, so a reference obtained from System() earlier must not be used after this.
  s.sink.reset();
  s.paths = std::move(paths);
}

}  // namespace qv::syslogsink
