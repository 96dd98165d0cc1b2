// Sessions, the session cookie, the action check and the login gate.
#include <sodium.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/webui/webui.h"

namespace qv::webui {

// Keeps signed-in users between requests and decides which requests may act. MemorySessionStore
// files each session under a random id, the session cookie carries that id, and SessionOf looks it
// up again for RequireLogin, ActionCheck and page drawing. Flash and Fail store message keys
// rather than text, which are translated when a page is drawn. The store's lock guards the map and
// each session's own lock its changing fields; shared pointers keep a session usable by a running
// request even after it has left the map.
void Session::Flash(std::string_view key, std::vector<FmtArg> args) {
  std::lock_guard lock(mu);
  FlashID = key;
  FlashArgs = std::move(args);
}

// Holds one pending error, separate from the flash message; a second call before the next page is
// drawn replaces the first.
void Session::Fail(std::string_view key, std::vector<FmtArg> args) {
  std::lock_guard lock(mu);
  ErrorID = key;
  ErrorArgs = std::move(args);
}

// Returns a copy, since a reference would be read after the lock is released.
std::string Session::LangTag() const {
  std::lock_guard lock(mu);
  return Lang;
}

void Session::SetLang(std::string_view lang) {
  std::lock_guard lock(mu);
  Lang = lang;
}

RandomSource SystemRandom() {
  return [](std::span<unsigned char> buf) {
    // sodium_init returns 1 when the library is already set up, so calling it each time is fine
    // and only a negative result is a failure.
    if (sodium_init() < 0) return false;
    randombytes_buf(buf.data(), buf.size());
    return true;
  };
}

Result<std::string> GenerateToken(const RandomSource& rnd) {
  unsigned char raw[32];
  if (!rnd || !rnd(raw)) return Fail("random source failed");
  // 32 bytes give 64 hex digits, and sodium_bin2hex also writes a terminating zero, which the
  // returned string leaves out.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return std::string(hex, 64);
}

MemorySessionStore::MemorySessionStore(Clock clock, RandomSource rnd) : clock_(std::move(clock)), rnd_(std::move(rnd)) {}

// The sweeper thread uses this object's map and locks, so it has to be joined before they are
// destroyed.
MemorySessionStore::~MemorySessionStore() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweepCv_.notify_all();
    sweeper_.join();
  }
}

// Both random values are drawn before anything is stored, so a failing source leaves the map
// unchanged. The session is completely filled in before it becomes visible to other threads.
Result<SessionPtr> MemorySessionStore::Create(int64_t userID, std::string_view username) {
  auto id = GenerateToken(rnd_);
  if (!id) return std::unexpected(id.error());
  auto token = GenerateToken(rnd_);
  if (!token) return std::unexpected(token.error());
  auto s = std::make_shared<Session>();
  s->ID = *id;
  s->UserID = userID;
  s->Username = username;
  s->CSRFToken = *token;
  // The expiry is not extended by use: a session created at 10:00 ends at 12:00 however active it
  // is.
  s->ExpiresAt = clock_() + kSessionLife;
  std::unique_lock lock(mu_);
  sessions_[s->ID] = s;
  return s;
}

void MemorySessionStore::Destroy(std::string_view id) {
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

SessionPtr MemorySessionStore::Get(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  // Expiry is checked here because an expired session stays in the map until the next sweep. It is
  // not erased on the spot, as a shared lock allows reading only.
  if (it == sessions_.end() || clock_() > it->second->ExpiresAt) return nullptr;
  return it->second;
}

void MemorySessionStore::Sweep() {
  const TimePoint now = clock_();
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second->ExpiresAt < now; });
}

size_t MemorySessionStore::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void MemorySessionStore::StartSweeper(std::chrono::milliseconds every) {
  // While a sweeper is running, another call changes nothing, not even the interval.
  if (sweeper_.joinable()) return;
  sweeper_ = std::jthread([this, every](std::stop_token stop) {
    std::unique_lock lock(sweepMu_);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so a spurious wakeup does not cut the wait short; it
      // ends on timeout or on a stop request, which the next test tells apart.
      if (sweepCv_.wait_for(lock, stop, every, [] { return false; })) break;
      if (stop.stop_requested()) break;
      lock.unlock();
      Sweep();
      lock.lock();
    }
  });
}

std::shared_ptr<SessionStore> ProcessSessions() {
  static std::shared_ptr<MemorySessionStore> store = [] {
    auto s = std::make_shared<MemorySessionStore>();
    s->StartSweeper();
    return s;
  }();
  return store;
}

std::string SafeNext(std::string_view base, std::string_view target) {
  if (target.empty() || target.find("//") != std::string_view::npos || target.find('\\') != std::string_view::npos) {
    return "";
  }
  for (unsigned char c : target) {
    // The byte has to be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative
    // and be refused as control characters.
    if (c <= 0x20 || c == 0x7f) return "";
  }
  // The slash belongs to the prefix: with base "/console", "/console/ips" is kept while
  // "/consoles/ips" is refused.
  const std::string prefix = std::string(base) + "/";
  if (!HasPrefix(target, prefix)) return "";
  return std::string(target);
}

// ---- Renderer: sessions

std::string Renderer::URL(std::string_view path) const {
  // No slash is inserted, so path must begin with one and Base must not end with one.
  if (Base.empty()) return std::string(path);
  if (path == "/") return Base + "/";
  return Base + std::string(path);
}

SessionPtr Renderer::SessionOf(const Request& r) const {
  if (!Sessions) return nullptr;
  auto id = Cookie(r, CookieName);
  if (!id) return nullptr;
  return Sessions->Get(*id);
}

namespace {

// deleteIt takes precedence over maxAge; with neither, the cookie has no lifetime and lasts for
// the browser session.
std::string cookieLine(std::string_view name, std::string_view value, std::string_view path, bool deleteIt,
                       std::optional<int> maxAge, bool secure) {
  std::string c = fmt::format("{}={}; Path={}", name, value, path);
  if (deleteIt) {
    c += "; Max-Age=0";
  } else if (maxAge) {
    c += fmt::format("; Max-Age={}", *maxAge);
  }
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

}  // namespace

void Renderer::SetSessionCookie(Response& w, const Request& r, std::string_view id) const {
  w.headers.emplace("Set-Cookie", cookieLine(CookieName, id, Base.empty() ? "/" : Base, false, std::nullopt, secure(r)));
}

void Renderer::ClearSessionCookie(Response& w, const Request& r) const {
  // Browsers tell cookies apart by name and path, so both must match those used when the cookie
  // was set.
  w.headers.emplace("Set-Cookie", cookieLine(CookieName, "", Base.empty() ? "/" : Base, true, std::nullopt, secure(r)));
}

void Renderer::SetLangCookie(Response& w, const Request& r, std::string_view lang) const {
  // A cookie of this name under the base path would be sent ahead of the one for "/" and win the
  // lookup, so it is expired first. The new one lasts 365 days.
  if (!Base.empty()) w.headers.emplace("Set-Cookie", cookieLine("quorvane_lang", "", Base, true, std::nullopt, secure(r)));
  w.headers.emplace("Set-Cookie", cookieLine("quorvane_lang", lang, "/", false, 31536000, secure(r)));
}

void Renderer::SetConsoleCookie(Response& w, const Request& r, std::string_view name, std::string_view value,
                                int maxAge) const {
  w.headers.emplace("Set-Cookie", cookieLine(name, value, Base.empty() ? "/" : Base, false, maxAge, secure(r)));
}

bool Renderer::ActionCheck(const Request& r) const {
  if (r.method != "POST") return false;
  auto s = SessionOf(r);
  if (!s) return false;
  const std::string token = FormValue(r, "csrf_token");
  // The comparison below reads the same number of bytes from both strings, so the lengths must be
  // equal first.
  if (token.empty() || token.size() != s->CSRFToken.size()) return false;
  return sodium_memcmp(token.data(), s->CSRFToken.data(), token.size()) == 0;
}

void Renderer::saveSession(const Request& r) const {
  auto s = SessionOf(r);
  if (!s || !Sessions) return;
  // A failed save is only logged; the response goes out regardless.
  if (auto st = Sessions->Save(*s); !st) {
    log::Printf("WARNING: [webui] session save (user {}): {}", s->UserID, st.error().message());
  }
}

void Renderer::Redirect(Response& w, const Request& r, std::string_view path) const {
  // Saved before the response is written, so a message set by the handler is stored when the
  // browser requests the next page.
  saveSession(r);
  Found(w, URL(path));
}

Handler Renderer::RequireLogin(Handler h) const {
  // The handler keeps a pointer to this Renderer, which must outlive it. The login page itself
  // must not be wrapped, or it would redirect to itself.
  return [this, h = std::move(h)](const Request& r, Response& w) {
    if (!SessionOf(r)) return Redirect(w, r, "/login");
    h(r, w);
  };
}

}  // namespace qv::webui
