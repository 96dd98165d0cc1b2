// The console framework: sessions and the login gate, the page renderer with
// its embedded templates and assets, the language choice, and the server-side
// charts and value helpers the page view models use.
//
// Ownership: one MemorySessionStore per process (ProcessSessions), shared by
// every Renderer through a shared_ptr. A Renderer is built once per router and
// only read afterwards; its hooks may be called from any number of request
// threads at once. A Session is shared by the store and the requests that hold
// it; its mutable fields are guarded by the session's own lock.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/printf.h"
#include "internal/base/timetext.h"

namespace qv::webui {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

// ---------------------------------------------------------------- requests

// The first value of a query parameter of the request target; "" when absent.
std::string QueryValue(const Request& r, std::string_view name);
// The first value of a field of a POST form body (url-encoded or multipart);
// "" for other methods or when absent.
std::string FormValue(const Request& r, std::string_view name);
// The first cookie of that name in the Cookie header, or none.
std::optional<std::string> Cookie(const Request& r, std::string_view name);
// The request target as received (path and query).
std::string RequestURI(const Request& r);
// The client address for audit rows: the connection's peer; the last entry
// of "X-Forwarded-For" only when the peer is a loopback address (a local
// reverse proxy appends the address it saw; the entries before it are the
// client's own claims) and that entry is an address, so no client can write
// its own claim into the log.
std::string ClientIP(const Request& r);
// The same rule in pieces, for tests.
std::string ClientIPFrom(std::string_view peer, std::string_view forwardedFor);
// Form encoding of a list of key/value pairs sorted by key (space as "+").
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> kv);
// One value escaped for a query ("+" for a space).
std::string QueryEscape(std::string_view s);
// Replaces the Location header (or sets it).
void SetLocation(Response& w, std::string_view url);
// 302 to url, no body.
void Found(Response& w, std::string_view url);
// 404 "404 page not found".
void NotFound(Response& w);

// ---------------------------------------------------------------- sessions

inline constexpr std::chrono::seconds kSessionLife{7200};
inline constexpr std::chrono::seconds kSweepEvery{600};

// One signed-in console user. ID, UserID, Username, CSRFToken and ExpiresAt
// are fixed at creation; the rest changes under mu, so two requests of one
// browser may use the session at the same time.
struct Session {
  std::string ID;         // 64 lower-case hex digits; the cookie's value
  int64_t UserID = 0;
  std::string Username;
  std::string CSRFToken;  // 64 lower-case hex digits, fixed for the session's life
  TimePoint ExpiresAt;

  mutable std::mutex mu;
  std::string Lang;  // guarded by mu
  std::string FlashID;  // guarded by mu
  std::vector<FmtArg> FlashArgs;
  std::string ErrorID;  // guarded by mu
  std::vector<FmtArg> ErrorArgs;

  void Flash(std::string_view key, std::vector<FmtArg> args = {});
  void Fail(std::string_view key, std::vector<FmtArg> args = {});
  std::string LangTag() const;
  void SetLang(std::string_view lang);
};

using SessionPtr = std::shared_ptr<Session>;

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // A new session; fails when the random source fails (no session is made
  // with a predictable id or token).
  virtual Result<SessionPtr> Create(int64_t userID, std::string_view username) = 0;
  virtual void Destroy(std::string_view id) = 0;
  // The live session, or null when unknown or expired.
  virtual SessionPtr Get(std::string_view id) = 0;
  virtual Status Save(const Session& s) = 0;
};

// Fills buf with cryptographic random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<unsigned char> buf)>;
// libsodium's generator.
RandomSource SystemRandom();
// 32 random bytes as 64 lower-case hex digits.
Result<std::string> GenerateToken(const RandomSource& rnd = SystemRandom());

class MemorySessionStore : public SessionStore {
 public:
  explicit MemorySessionStore(Clock clock = SystemClock(), RandomSource rnd = SystemRandom());
  ~MemorySessionStore() override;
  Result<SessionPtr> Create(int64_t userID, std::string_view username) override;
  void Destroy(std::string_view id) override;
  SessionPtr Get(std::string_view id) override;
  Status Save(const Session&) override { return {}; }

  // Removes every session whose expiry lies before now.
  void Sweep();
  // Starts the background sweep every `every` until the store is destroyed.
  void StartSweeper(std::chrono::milliseconds every = kSweepEvery);
  size_t Size() const;

 private:
  Clock clock_;
  RandomSource rnd_;
  mutable std::shared_mutex mu_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  std::jthread sweeper_;
};

// The process's one store, created with its sweeper at first use.
std::shared_ptr<SessionStore> ProcessSessions();

// Refuses "next" targets that would leave the console: the target is kept
// only when it begins with base + "/" ("/" without a base) and holds no "//",
// no "\", no control character and no blank (browsers drop tabs and line
// breaks from URLs, which would turn "/\t/host" into "//host").
std::string SafeNext(std::string_view base, std::string_view target);

// ---------------------------------------------------------------- page data

// The data of one page: texts, flags (texts "1" or ""), lists of rows and
// included templates. Templates see a text K as {{K}}, a non-empty text also
// as the section {{#IF_K}}, an empty one as {{#NOT_K}}, and a list as the
// section {{#K}} repeated per row.
struct PageData {
  std::map<std::string, std::string> text;
  std::map<std::string, std::vector<PageData>> lists;
  // Include name -> (template file, its data).
  std::map<std::string, std::pair<std::string, PageData>> includes;

  PageData& Set(std::string_view k, std::string v) {
    text[std::string(k)] = std::move(v);
    return *this;
  }
  PageData& Flag(std::string_view k, bool on) { return Set(k, on ? "1" : ""); }
  bool Has(std::string_view k) const { return text.count(std::string(k)) || lists.count(std::string(k)); }
  std::string Get(std::string_view k) const {
    auto it = text.find(std::string(k));
    return it == text.end() ? std::string() : it->second;
  }
};

// ---------------------------------------------------------------- renderer

struct NavItem {
  std::string Href;   // console path without the base
  std::string Label;  // message key
};

// A file tree compiled into the program: name relative to the tree -> bytes.
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The framework's own trees: "assets/..." and "templates/...".
const FileTree& EmbeddedFiles();

class Renderer {
 public:
  std::string Base;
  std::string Brand = "Quorvane";
  std::string HomePath = "/dashboard";
  std::vector<NavItem> Nav;
  std::string CookieName = "session_id";
  std::string Version;
  std::string BuildRev;
  std::shared_ptr<SessionStore> Sessions;
  FileTree Pages;  // the page templates: "<name>.html" and partials "_*.html"
  std::function<bool(const Request&)> Secure;
  std::function<std::string(const Request&)> Lang;
  std::function<Status(const Request&, std::string_view lang)> SaveLang;
  std::string Theme = "agent";
  std::string RoleLabel = "Agent";
  std::function<std::string()> UpdateOverlay;
  std::function<std::string()> UpdateProbeHref;

  // ---- paths
  std::string URL(std::string_view path) const;

  // ---- sessions
  SessionPtr SessionOf(const Request& r) const;
  void SetSessionCookie(Response& w, const Request& r, std::string_view id) const;
  void ClearSessionCookie(Response& w, const Request& r) const;
  // The one check of a state-changing action: method POST, a session, and a
  // non-empty "csrf_token" form field equal to the session's token (compared
  // in constant time). Tokens in a query are never accepted.
  bool ActionCheck(const Request& r) const;
  // Saves the request's session, then 302 to URL(path).
  void Redirect(Response& w, const Request& r, std::string_view path) const;
  Handler RequireLogin(Handler h) const;
  std::string SafeNextOf(std::string_view target) const { return SafeNext(Base, target); }

  // ---- language
  std::string LangFor(const Request& r) const;
  void SetLangCookie(Response& w, const Request& r, std::string_view lang) const;
  // A cookie of the console's own (path the base path, HttpOnly, SameSite
  // Lax, Secure by the console's rule) that lasts maxAge seconds.
  void SetConsoleCookie(Response& w, const Request& r, std::string_view name, std::string_view value,
                        int maxAge) const;
  void LangHandler(const Request& r, Response& w) const;

  // ---- pages
  // Draws the page template `name` in the layout with the common keys.
  void Render(Response& w, const Request& r, std::string_view name, std::string_view title, PageData data) const;
  // Serves the embedded assets under base + "/assets/".
  void ServeAsset(const Request& r, Response& w) const;

 private:
  bool secure(const Request& r) const { return Secure && Secure(r); }
  void saveSession(const Request& r) const;
  void redirectLang(Response& w, const Request& r, std::string_view next) const;
};

// Expands template `name` of the given trees with data; the first error is
// returned ("parse <file>" or "expand <file>"). Besides `name`, the template
// `page` and every tree file named "_*.html" are parsed, for inclusion.
Result<std::string> ExpandTemplate(std::span<const FileTree* const> trees, std::string_view name,
                                   std::string_view page, const PageData& data, std::string_view lang);

// Text escaped for HTML text and quoted attributes (& < > " ' and the
// template braces { }).
std::string EscapeHTML(std::string_view s);

// A template source with its {{t "key"}} markers replaced by the key's text
// in lang, HTML-escaped.
std::string TranslateMarkers(std::string_view src, std::string_view lang);

// JSON text that is safe inside a <script> element and an HTML attribute:
// "<", ">", "&", "'" and U+2028/U+2029 are written as \u escapes.
std::string ScriptJSON(std::string_view json);

// ---------------------------------------------------------------- values

// An argument of the numeric helpers: a native or 64-bit integer, a 64-bit
// or 32-bit float, or anything else (text, absent).
using Num = std::variant<std::monostate, int, int64_t, double, float, std::string>;

std::string FormatNum(const Num& v);
std::string FormatBytes(const Num& v);
double NumAdd(const Num& a, const Num& b);
double NumSub(const Num& a, const Num& b);
std::string SourceNames(std::string_view list);
std::string CategoryName(std::string_view category);
std::string WhitelistSourceLabel(std::string_view source);
bool IsLink(std::string_view s);
std::string FmtTime(std::optional<TimePoint> t);
std::string Upper(std::string_view s);
std::string LowerTrim(std::string_view s);

// A column-header link of a sortable list, in parts (the template draws the
// anchor and escapes the label).
struct SortLink {
  std::string Href;
  std::string Label;
  std::string Marker;  // " ▴", " ▾" or ""
};
// Address list (/ips).
SortLink IpsSortLink(std::string_view base, std::string_view curSort, std::string_view curDir, std::string_view col,
                     std::string_view label, std::string_view cat, std::string_view q, std::string_view vhost,
                     std::string_view src);
std::string IpsPageLink(std::string_view base, const Num& page, std::string_view sort, std::string_view dir,
                        std::string_view cat, std::string_view q, std::string_view vhost, std::string_view src);
// Block list (/blocklist).
SortLink BlocklistSortLink(std::string_view base, std::string_view curSort, std::string_view curDir,
                           std::string_view col, std::string_view label, std::string_view q, std::string_view src);
std::string BlocklistPageLink(std::string_view base, int64_t page, std::string_view sort, std::string_view dir,
                              std::string_view q, std::string_view src);

// ---------------------------------------------------------------- charts

struct ChartSeries {
  std::string Name;  // message key
  std::string Color;
  std::string Points;
  std::string Area;
  std::string Last;
  bool Present = false;
};
struct ChartTick {
  std::string Label;
  double Pos = 0;
};
struct ChartMark {
  std::string Label;
  double Y = 0;
  std::string Color;
};
struct RangeLink {
  std::string Label;
  std::string URL;
  bool Active = false;
};
struct ChartInput {
  std::string Name;
  std::string Color;
  std::vector<std::optional<double>> Values;
};
struct ChartView {
  int W = 720, H = 220;
  int PadL = 38, PadR = 12, PadT = 12, PadB = 26;
  double PlotW = 670, PlotH = 182;
  std::vector<ChartSeries> Series;
  std::vector<ChartTick> YTicks, XTicks;
  std::vector<ChartMark> Marks;
  std::string Hover;  // JSON
  bool Empty = false;
  std::string Unit;
  std::string Note;  // message key
};

// Times are shown in the host's local time zone.
ChartView BuildChart(std::span<const TimePoint> times, std::span<const ChartInput> lines, double max,
                     std::string_view unit, std::span<const ChartMark> marks);
std::string SparkPoints(std::span<const int64_t> values);
std::string LocalFromUTC(std::string_view text);
std::string FormatTick(double value, std::string_view unit);
double ParseMarkValue(std::string_view label);
std::vector<std::optional<double>> Bucket(std::span<const std::optional<double>> values, size_t n);
// The "lineChart" include: the chart's data for the partial "_chart.html".
PageData ChartData(const ChartView& c, std::string_view id, std::string_view title, std::string_view lang);

}  // namespace qv::webui
