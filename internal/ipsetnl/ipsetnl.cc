/*
 * Carries out ip_set operations through libipset. The exported functions take the process-wide
 * lock and then work through the lower-case helpers, which expect it to be held already. An
 * operation opens a Session, stores the set name, type and element in the session's data, and then
 * issues a command that reads them from there; failures come back as the library's report text.
 * Rebuild chains the helpers under a single hold of the lock, filling a staging set first in
 * batches and, if that fails, entry by entry.
 */
#include "internal/ipsetnl/ipsetnl.h"

#include <arpa/inet.h>

#include <libipset/data.h>
#include <libipset/session.h>
#include <libipset/types.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "internal/base/strings.h"

namespace qv::ipsetnl {

namespace {

// Adds sent per batch before the library's buffer decides by itself.
constexpr size_t kBatch = 1000;

// The mutex is not recursive, so code that holds it must call create, destroy, swap and count, not
// their exported namesakes, which would lock again and hang.
std::mutex& lock() {
  static std::mutex mu;
  return mu;
}

// The library's print function: listings land in the string handed to it.
int capture(struct ipset_session*, void* p, const char* fmt, ...) {
  auto* out = static_cast<std::string*>(p);
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text needs, not what it wrote: for 2000 characters it
  // returns 2000 while buf holds 1023 and a NUL. The cap keeps the append inside buf.
  if (n > 0) out->append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  return n;
}

// One library session, used for one operation and then finished.
class Session {
 public:
  // exist: creating an identical set or adding a present element is no error.
  explicit Session(bool exist = false) {
    // The type descriptions must be registered before typeFor can find one; once per process is
    // enough.
    static std::once_flag types;
    std::call_once(types, [] { ipset_load_types(); });
    s_ = ipset_session_init(capture, &out_);
    if (s_ && exist) ipset_envopt_set(s_, IPSET_ENV_EXIST);
  }
  ~Session() {
    if (s_) ipset_session_fini(s_);
  }
  // The library session holds the address of out_ and the destructor finishes the session, so a
  // copy would write to the wrong string and finish it twice. Deleting the copies also rules out
  // moves.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return s_ != nullptr; }
  ipset_session* get() { return s_; }
  const std::string& output() const { return out_; }

  template <typename T>
  void set(ipset_opt opt, const T* value) {
    ipset_session_data_set(s_, opt, value);
  }
  // The library expects a terminated string, which a string_view does not promise, hence the copy.
  void setName(ipset_opt opt, std::string_view name) {
    std::string n(name);
    ipset_session_data_set(s_, opt, n.c_str());
  }

  // The library's report of the last failure, trimmed.
  Error failure() const {
    // Works without a session too; a missing or empty report becomes the fixed text, so an error
    // always has words.
    const char* msg = s_ ? ipset_session_report_msg(s_) : nullptr;
    std::string text = msg && *msg ? std::string(TrimSpace(msg)) : std::string("ip_set request failed");
    // The library's words for the kernel's "no such set type" (4098).
    for (const char* missing : {"set type not supported", "set type does not supported"}) {
      // Attaches the sentinel, so callers can recognise a missing set type without comparing
      // texts.
      if (text.find(missing) != std::string::npos) return Error(text, &kNoSuchType);
    }
    return Error(text);
  }
  // With lineno 0 the request goes out at once and the result is its own. A non-zero number lets
  // the library queue adds in its buffer, so an error may belong to an earlier add and success is
  // certain only after ipset_commit.
  qv::Status cmd(enum ipset_cmd c, uint32_t lineno = 0) {
    if (::ipset_cmd(s_, c, lineno) < 0) return std::unexpected(failure());
    return {};
  }

 private:
  ipset_session* s_ = nullptr;
  std::string out_;
};

std::unexpected<Error> noSession() { return Fail("cannot open an ip_set session"); }

// The library's description of the type (asking the kernel which revision it
// has), recorded in the session's data with the family.
Result<const ipset_type*> typeFor(Session& s, std::string_view type, uint8_t family) {
  std::string t(type);
  // Name and family have to be in the session's data before ipset_type_get, which reads them from
  // there. The description it returns belongs to the library and is not freed here.
  s.set(IPSET_OPT_TYPENAME, t.c_str());
  s.set(IPSET_OPT_FAMILY, &family);
  const ipset_type* found = ipset_type_get(s.get(), IPSET_CMD_CREATE);
  if (!found) return std::unexpected(s.failure());
  return found;
}

qv::Status create(std::string_view name, std::string_view type, uint8_t family) {
  // With the exist flag an identical set is accepted; a set of that name with another type is
  // still an error.
  Session s(true);
  if (!s.ok()) return noSession();
  s.setName(IPSET_SETNAME, name);
  auto t = typeFor(s, type, family);
  if (!t) return std::unexpected(t.error());
  uint32_t maxElem = kMaxElements;
  s.set(IPSET_OPT_MAXELEM, &maxElem);
  return s.cmd(IPSET_CMD_CREATE);
}

qv::Status destroy(std::string_view name) {
  // An empty name would destroy every set of the host.
  if (name.empty()) return Fail("no set name given");
  Session s;
  if (!s.ok()) return noSession();
  s.setName(IPSET_SETNAME, name);
  return s.cmd(IPSET_CMD_DESTROY);
}

qv::Status swap(std::string_view a, std::string_view b) {
  Session s;
  if (!s.ok()) return noSession();
  s.setName(IPSET_SETNAME, a);
  s.setName(IPSET_OPT_SETNAME2, b);
  return s.cmd(IPSET_CMD_SWAP);
}

// Fills in everything for each entry, name and type included, because the library clears the
// session's data after a command. The family goes in before the address, since it tells the
// library whether to read 4 or 16 bytes.
void setElement(Session& s, std::string_view name, const ipset_type* type, uint8_t family, const Entry& e) {
  s.setName(IPSET_SETNAME, name);
  s.set(IPSET_OPT_TYPE, type);
  s.set(IPSET_OPT_FAMILY, &family);
  s.set(IPSET_OPT_IP, e.addr.data());
  if (e.prefix) s.set(IPSET_OPT_CIDR, &*e.prefix);
}

// Each entry in its own request; the number the set took.
int64_t addOneByOne(std::string_view name, std::string_view type, uint8_t family, const std::vector<Entry>& entries) {
  int64_t added = 0;
  std::optional<Session> s;
  const ipset_type* t = nullptr;
  for (const auto& e : entries) {
    // Opened on the first entry and again after a refusal. If that fails, the entries not yet
    // tried are missing from the returned number, and Rebuild counts them as failed.
    if (!s) {
      s.emplace(true);
      if (!s->ok()) return added;
      auto found = typeFor(*s, type, family);
      if (!found) return added;
      t = *found;
    }
    // Passes the entry's own family, so an IPv6 address meant for an IPv4 set is refused by itself
    // and not misread.
    setElement(*s, name, t, e.family, e);
    if (s->cmd(IPSET_CMD_ADD)) ++added;
    else s.reset();  // a fresh session after every error
  }
  return added;
}

// Every entry in batches; false when the kernel refused any batch.
bool addBatched(std::string_view name, std::string_view type, uint8_t family, const std::vector<Entry>& entries) {
  Session s(true);
  if (!s.ok()) return false;
  auto t = typeFor(s, type, family);
  if (!t) return false;
  uint32_t line = 0;
  for (const auto& e : entries) {
    // A family the set cannot hold is left to the one-by-one pass.
    if (e.family != family) return false;
    setElement(s, name, *t, family, e);
    // The pre-increment makes numbering start at 1; 0 would send each add on its own.
    if (!s.cmd(IPSET_CMD_ADD, ++line)) return false;
    if (line % kBatch == 0 && ipset_commit(s.get()) < 0) return false;
  }
  // Sends what is left: with 2500 entries the loop commits at 1000 and 2000, and this sends the
  // last 500. With no entries there is nothing to send and the result is true.
  return ipset_commit(s.get()) >= 0;
}

Result<int64_t> count(std::string_view name) {
  Session s;
  if (!s.ok()) return noSession();
  ipset_session_output(s.get(), IPSET_LIST_PLAIN);
  // Asks for the set's header without its elements, so the captured text stays short however large
  // the set is.
  ipset_envopt_set(s.get(), IPSET_ENV_LIST_HEADER);
  s.setName(IPSET_SETNAME, name);
  if (auto st = s.cmd(IPSET_CMD_LIST); !st) return std::unexpected(st.error());
  constexpr std::string_view kLabel = "Number of entries:";
  const std::string& out = s.output();
  size_t at = out.find(kLabel);
  if (at == std::string::npos) return Failf("the listing of {} names no number of entries", name);
  int64_t n = 0;
  // Reads the digits up to the end of the line and skips other characters: " 42" gives 4, then 42.
  for (size_t i = at + kLabel.size(); i < out.size() && out[i] != '\n'; ++i) {
    if (out[i] >= '0' && out[i] <= '9') n = n * 10 + (out[i] - '0');
  }
  return n;
}

}  // namespace

Result<Entry> ParseEntry(std::string_view text) {
  // The address parser reads up to a NUL: "192.0.2.1\0junk" must not pass as
  // its first part.
  if (text.find('\0') != std::string_view::npos) return Fail("not an address or CIDR");
  Entry e;
  std::string addr(text);
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    addr = std::string(text.substr(0, slash));
    std::string_view p = text.substr(slash + 1);
    int n = 0;
    // At most three digits, so n stays below 1000 and cannot overflow.
    bool digits = !p.empty() && p.size() <= 3;
    for (char c : p) {
      if (c < '0' || c > '9') digits = false;
      else n = n * 10 + (c - '0');
    }
    if (!digits) return Fail("not an address or CIDR");
    e.prefix = static_cast<uint8_t>(n);
    // Compares n and not the stored byte, which has wrapped for large values: 300 is stored as 44
    // but rejected here. A colon in the address marks IPv6 and its limit of 128.
    if (n > (addr.find(':') != std::string::npos ? 128 : 32)) return Fail("not an address or CIDR");
  }
  // An IPv4 address fills the first four bytes; the other twelve stay zero, so equal addresses
  // compare equal.
  if (inet_pton(AF_INET, addr.c_str(), e.addr.data()) == 1) e.family = kInet;
  else if (inet_pton(AF_INET6, addr.c_str(), e.addr.data()) == 1) e.family = kInet6;
  else return Fail("not an address or CIDR");
  return e;
}

qv::Status Create(std::string_view name, std::string_view type, uint8_t family) {
  std::lock_guard l(lock());
  return create(name, type, family);
}

qv::Status Destroy(std::string_view name) {
  std::lock_guard l(lock());
  return destroy(name);
}

qv::Status Swap(std::string_view a, std::string_view b) {
  std::lock_guard l(lock());
  return swap(a, b);
}

qv::Status Add(std::string_view name, std::string_view type, uint8_t family, const Entry& e) {
  std::lock_guard l(lock());
  Session s(true);
  if (!s.ok()) return noSession();
  auto t = typeFor(s, type, family);
  if (!t) return std::unexpected(t.error());
  setElement(s, name, *t, e.family, e);
  return s.cmd(IPSET_CMD_ADD);
}

Result<int64_t> Count(std::string_view name) {
  std::lock_guard l(lock());
  return count(name);
}

// A plain substring test, so "does not exist" matches as well; to tell the two apart, ask
// IsNotFound too.
bool IsExist(std::string_view text) { return ToLower(text).find("exist") != std::string::npos; }

bool IsNotFound(std::string_view text) {
  std::string t = ToLower(text);
  return t.find("not exist") != std::string::npos || t.find("no such") != std::string::npos;
}

Result<Rebuilt> Rebuild(std::string_view live, std::string_view staging, std::string_view type, uint8_t family,
                        const std::vector<Entry>& entries) {
  // Held to the end, so no other operation of this process can touch the staging set between
  // filling and swapping.
  std::lock_guard l(lock());
  // An existing set passes even when its type differs; that case shows up later, when the swap is
  // refused.
  if (auto st = create(live, type, family); !st && !IsExist(st.error().message())) {
    return FailWrap(st.error(), "create " + std::string(live));
  }
  (void)destroy(staging);
  // A staging set left by an interrupted run was dropped just before; usually there is none, so
  // that result is ignored.
  if (auto st = create(staging, type, family); !st && !IsExist(st.error().message())) {
    return FailWrap(st.error(), "create " + std::string(staging));
  }
  Rebuilt r;
  if (addBatched(staging, type, family, entries)) {
    // Counts entries handed over, not distinct elements: a list with one repeat of three gives
    // added 3 while the live set lists 2.
    r.added = static_cast<int64_t>(entries.size());
  } else {
    // Adds are idempotent: what the batches got in is simply added again.
    r.added = addOneByOne(staging, type, family, entries);
  }
  r.failed = static_cast<int64_t>(entries.size()) - r.added;
  if (auto st = swap(live, staging); !st) return FailWrap(st.error(), "swap " + std::string(live));
  (void)destroy(staging);
  // The swap has already happened, so a failed count is reported inside the result and not as a
  // failed rebuild.
  if (auto n = count(live)) r.count = *n;
  else r.countErr = n.error().message();
  return r;
}

}  // namespace qv::ipsetnl
