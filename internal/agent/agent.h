// The host's side of the hub link: its binding, read from the app_settings
// rows the pairing wrote, and the plain settings access the service, the
// commands and the update operations share.
//
// The binding lives in settings rows; the hub calls that change it (pairing
// by device code, the console's one-click link, the unpairing at uninstall)
// are under "Hub calls" and "One-click link".
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/httpc/httpc.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"

namespace qv::agent {

// Where a hub call's log lines go: log::Line for the process log, or none
// (nullptr) to write nothing.
using Logger = void (*)(std::string_view);

// What the hub link reaches outside the settings and the configuration. The
// defaults are the production ones; tests point them at their own files and
// CA. Nothing here is ever read from a setting.
struct Env {
  // A CA bundle trusted for the hub instead of the system roots; empty means
  // the system roots. Certificates are verified either way.
  std::string caFile{};
  // The identity files, read in this order.
  std::vector<std::string> machineIDFiles{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::string osReleaseFile = "/etc/os-release";
  // How the wait between two polls of a pending pairing passes; none: the
  // calling thread sleeps that long. Tests move a fixed clock instead.
  std::function<void(std::chrono::milliseconds)> pause{};
};

// The hub endpoint used when [fleet] host_url is not set. The resolver of
// infrastructure addresses keeps this host name off the blocklist.
inline constexpr std::string_view kDefaultHubURL = "https://hub.quorvane.net";

// The value of one app_settings row with surrounding white space removed.
// Empty when there is no handle, no row, a NULL value or the read fails.
std::string settingValue(store::DB* db, std::string_view name);
std::string settingValue(store::Conn& c, std::string_view name);

// Why automatic update is held back: a message key (its own catalog key, may
// hold "%s") and the values for its placeholders. An empty ID: nothing holds
// it back.
struct BlockedReason {
  std::string ID;
  std::vector<std::string> Args;
  bool operator==(const BlockedReason&) const = default;

  // The reason for a person: "" for an empty ID; else ID through translate
  // (none: as it is), used as the format of Args when there are any.
  std::string Text(const std::function<std::string(std::string_view)>& translate = nullptr) const;
  // Whether there is a reason to show.
  bool ShowsBanner() const { return !ID.empty(); }
};

// "" for an empty ID; else {"id": ..., "args": [...]}, "args" left out when
// there are none.
std::string Encode(const BlockedReason& r);

// The stored text read back: "" gives the empty reason; the JSON object with a
// non-empty "id" gives that reason; any other text is a bare key. Never fails.
BlockedReason DecodeBlockedReason(std::string_view stored);

// Stores the encoded reason in "update.auto_blocked_reason"; an empty key
// stores "", which clears it. Nothing without a handle; a failed write is
// logged as a warning.
void RecordAutoUpdateBlocked(store::DB* db, const BlockedReason& reason);

// ---- The automatic-update switch ----

// The reasons automatic update is held back (message keys; the
// argument is the raw switch value, or the self-install report's detail).
inline constexpr std::string_view kReasonUnrecognisedSwitch =
    "自動更新設定的值「%s」無法辨識，自動更新已關閉。請在系統更新頁重新設定，或把設定檔 [update] auto 改成 true 或 false。";
inline constexpr std::string_view kReasonCannotInstall =
    "這台主機無法自行安裝套件（%s），所以自動更新與「更新程式」按鈕都停用了。這是 Synology DSM 7 "
    "的限制，不是故障：套件以非特權身分執行，而安裝套件需要系統管理權限。請從 Package Center "
    "以「手動安裝」更新，攻擊偵測與封鎖在此期間完全不受影響。";
inline constexpr std::string_view kReasonLastInstallFailed =
    "這台主機上一次安裝套件沒有成功（%s），所以自動更新已暫停，以免每天重複同一個失敗。仍可按「更新程式」再試一次，"
    "或從 Package Center 手動安裝；成功一次之後自動更新會恢復。";

// (on, recognised) of a switch word, trimmed, case ignored: 1 on yes true
// are on, 0 no off false are off; anything else (the empty text too) is off
// and not recognised.
std::pair<bool, bool> ParseAutoValue(std::string_view text);

// The switch: the "update.auto" row when there is one (even an empty one),
// else a non-empty [update] auto, else on. Raw is the value read.
struct AutoUpdateSwitch {
  bool On = true;
  std::string Raw{};
  bool Readable = true;
  bool operator==(const AutoUpdateSwitch&) const = default;
};
AutoUpdateSwitch AutoUpdateEnabled(store::DB* db, const config::Config* cfg);

// Why this package host cannot update itself, or the empty reason: a failed
// status probe of the package manager (kReasonCannotInstall) outranks a
// failed last install (kReasonLastInstallFailed); either is void when the
// helper program can install here. The last install is read only from the
// package's own upgrade log (updater::LastUpgradeLog). The arguments are not
// used.
BlockedReason AutoUpdatePrecondition(store::DB* db, const config::Config* cfg, Logger lg);
// The decision over a self-install report; helper is asked only when the
// report shows a failure.
BlockedReason autoUpdatePreconditionFrom(const updater::SelfInstallReport& self,
                                         const std::function<updater::HelperInstallReport()>& helper);

// Stores "update.last_check" = the local time now. Nothing without a handle;
// a failed write is logged through lg (when given), not returned.
void RecordUpdateCheck(store::DB* db, Logger lg, const Clock& clock = SystemClock());

// The settings row name when it holds more than white space (trimmed), else
// [section] key of the configuration (trimmed); empty without either.
std::string resolve(store::DB* db, const config::Config* cfg, std::string_view name, std::string_view section,
                    std::string_view key);

// The hub's base address: [fleet] host_url trimmed and without trailing
// slashes, else kDefaultHubURL. Never empty; the settings table is not read.
std::string HostURL(store::DB* db, const config::Config* cfg);

// [fleet] console_url, else [fleet] host_url + "/hub", else kDefaultHubURL +
// "/hub"; each trimmed and without trailing slashes.
std::string HubConsoleURL(const config::Config* cfg);

// [fleet] supply_url, else [fleet] host_url, else kDefaultHubURL; trimmed and
// without trailing slashes.
std::string SupplyURL(store::DB* db, const config::Config* cfg);

// The one rule for where hub secrets may go: an https:// address, or a plain
// http:// one only when its host is this machine (localhost, 127.0.0.0/8,
// ::1). Any other address fails with kPlainHTTPRefused before anything is
// sent. Every hub call, pairing and the console's hub forms go through it.
qv::Status CheckHubURLSafe(std::string_view url);
// The message key of that refusal (catalogued, so the console translates it).
inline constexpr std::string_view kPlainHTTPRefused =
    "Hub 位址必須以 https:// 開頭（http:// 只能用於本機上的 Hub）";

// Inserts the row or replaces only its value; an existing row keeps its
// updated_at. The statement's error is returned.
qv::Status putSetting(store::DB& db, std::string_view name, std::string_view value);
qv::Status putSetting(store::Conn& c, std::string_view name, std::string_view value);
// putSetting of each row in order, in one transaction: either every row is
// stored or none is. The first failure is returned.
qv::Status putSettingsTogether(store::DB& db,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> rows);

// "fleet.last_success" = now and "fleet.last_error" = "" (failures ignored).
void RecordSuccess(store::DB& db);
// "fleet.last_error" = explainEnrollError(err) when err holds an error.
void RecordFailure(store::DB& db, const qv::Status& err);

// The person-readable text of a hub failure: credentials refused, too many
// attempts, unknown host, unreachable, untrusted certificate (followed by the
// tail of the text), else the text unchanged. The texts are message keys.
std::string explainEnrollError(std::string_view errText);
// The part after the last ": " (the whole text when there is none or nothing
// follows it).
std::string tail(std::string_view text);

// The binding as the settings rows hold it; a missing row reads as empty.
struct Status {
  std::string HostURL{};
  std::string AgentUID{};   // "fleet.agent_uid", else [fleet] agent_uid
  bool Enrolled = false;    // an API key is stored
  std::string BoundAt{};    // "fleet.bound_at"
  std::string LastOK{};     // "fleet.last_success"
  std::string LastError{};  // "fleet.last_error"
  std::string RevokedAt{};  // "fleet.revoked_at"
  bool operator==(const Status&) const = default;
};

Status State(store::DB* db, const config::Config* cfg);

// Forgets the binding locally: deletes "fleet.api_key", "fleet.agent_uid",
// "fleet.bound_at", "fleet.last_success", "fleet.last_error" and
// "fleet.revoked_at", one statement each in that order. The first failure
// ends the work and is returned; the rows deleted before it stay deleted.
// The link key, the last binding check and the install id are kept.
qv::Status Unbind(store::DB& db);

// ---- Host identity ----

// The installation's random id (32 lower-case hex characters), made on first
// use and kept in "identity.install_id". "" without a handle or when it
// cannot be made or stored (then the next call makes a new one).
std::string InstallID(store::DB* db, Logger lg);
// The system host name, trimmed; "quorvane-agent" when unknown or empty.
std::string DefaultUID();
// The first identity file whose content, trimmed, is not empty; else "".
std::string machineID(const Env& env = {});
// The hardware address of the first up non-loopback interface with one,
// else of the first non-loopback interface with one; "" when none.
std::string primaryMAC();
// "notify.host_label" when not empty, else DefaultUID().
std::string hostLabelFor(store::DB* db, const config::Config* cfg);
// PRETTY_NAME of os-release without quotes; "linux" when none.
std::string OSName(const Env& env = {});

// ---- The hub client ----

// What the supply fetch functions give: the bytes of one named file.
using SupplyFetch = std::function<Result<std::string>(std::string_view name)>;

// Size limit of one supply download; a longer body is cut there.
inline constexpr size_t kSupplyMaxBytes = updater::kFeedFileMax;

// The hub answered a supply download with a status that is neither a
// success nor 401. Its text is "<path> HTTP <status>: <body, at most 300
// bytes, trimmed>".
inline const Sentinel kSupplyStatus{"supply download refused"};
// The same for 404 and 405: the hub does not offer that file, which callers
// treat as nothing published.
inline const Sentinel kSupplyMissing{"supply file not offered"};
struct SupplyStatusError {
  std::string Path;
  long Status = 0;
  std::string Body;
  bool Missing() const { return Status == 404 || Status == 405; }
  Error err() const;
};
// The error (or one wrapping it) is a SupplyStatusError whose Missing is true.
inline bool SupplyMissing(const Error& e) { return Is(e, kSupplyMissing); }

// The fetch function of a host bound to a hub: a stored API key and a
// configured Uplink (built with version); else none and whyNot. An
// enrolment token alone never makes the hub a supply source.
std::pair<SupplyFetch, std::string> SupplySourceFor(store::DB* db, const config::Config* cfg,
                                                    std::string_view version, Logger lg, const Env& env,
                                                    std::string_view whyNot);

// A seed stable per host for the daily moments: the machine id, else the
// stored "grimlist.schedule_seed", else 16 random hex characters stored
// there (the stored value wins a race), else "fallback". Never fails.
std::string ScheduleSeed(store::DB* db, const Env& env = {});

// Observation upload rows (observations.cc).
qv::Status EnsureCutoff(store::DB& db);
// The offenders changed since the last upload, at most limit (1000 when 0
// or less), and the state to store once the hub accepted them.
//
// The watermark is a time text ("grimlist.observations_pushed_through", sent
// as "pushed_through") with the id of the last row sent at that time
// ("grimlist.observations_pushed_id"): the next upload takes the rows whose
// activity is later, or equal with a greater id. A batch cut by the limit
// continues after its last row; a complete one moves the watermark only to
// the earlier of the clock and the newest log time, with id 0, so a row
// stamped later with an older log time, or changed within the same second,
// is still taken. The rows it sent above that watermark are remembered with
// the activity they were sent with ("grimlist.observations_sent", a JSON
// object of ids by activity time, dropped as the watermark passes them): an
// upload leaves out a row whose activity is still the one it was sent with,
// so a quiet host whose logs stopped before its manual changes sends each of
// them once. A row of the upload's own second may be sent twice, never lost.
using SentRows = std::map<int64_t, std::string>;  // row id -> activity time sent
struct Observations {
  std::vector<fleet::Observation> items;
  std::string watermark;
  int64_t watermarkID = 0;
  SentRows sent;
};
Result<Observations> CollectObservations(store::DB& db, int limit);
qv::Status MarkObservationsPushed(store::DB& db, std::string_view watermark, int64_t watermarkID = 0,
                                  const SentRows& sent = {});

// The hub client of one task: its settings, its HTTP client and what it
// learned (an agent UID the hub assigned). Holds no lock; one task owns it.
// db and cfg must outlive it.
class Uplink {
 public:
  static Uplink New(store::DB* db, const config::Config* cfg, std::string_view version, Logger lg,
                    const Env& env = {});

  // The hub URL and agent UID are set, and either a key is stored or an
  // enrolment token is configured.
  bool Configured() const;

  const std::string& HubURL() const { return hostURL; }
  const std::string& SupplyBase() const { return supplyURL; }
  const std::string& AgentUID() const { return agentUID; }
  bool Subscribed() const { return subscribe; }

  // POSTs body as JSON to the hub URL + path. The identity headers are sent
  // only when uid and key are both non-empty. A 2xx answer remembers the
  // hub's address and, when answer is given, is decoded into it (an empty or
  // undecodable body fails). Any other status fails with "<path> HTTP
  // <status>: <body, at most 300 bytes, trimmed>".
  qv::Status post(std::string_view path, std::string_view uid, std::string_view key,
                  const nlohmann::ordered_json& body, nlohmann::json* answer);
  // post with this Uplink's agent UID; a 401 drops the key (clearKey).
  qv::Status postAuth(std::string_view path, std::string_view key, const nlohmann::ordered_json& body,
                      nlohmann::json* answer);
  // An authenticated GET, conditional on *etag when it is given and not
  // empty. true: the hub answered 304. A 2xx answer is decoded into answer
  // and its ETag header stored in *etag. A 401 drops the key.
  Result<bool> getAuthCond(std::string_view path, std::string_view key, std::string* etag, nlohmann::json* answer);
  // An authenticated GET of the raw bytes at base + path (both identity
  // headers, possibly empty); the response as it came, whatever its status,
  // its body cut at maxBody bytes.
  Result<httpc::Response> getRaw(std::string_view base, std::string_view path, std::string_view key,
                                 size_t maxBody);

  // ---- Supply downloads (supply.cc) ----

  // Downloads supply base + path (a path beginning "/"), enrolling first
  // when only a token is set. A 401 fails with "<path>: supply refused this
  // agent" and keeps the key; another non-2xx status fails with
  // SupplyStatusError's text and identity. The body is cut at
  // kSupplyMaxBytes without an error. Writes no setting.
  Result<std::string> GetSupply(std::string_view path);
  // The fetch function over a copy of this Uplink: "grimlist.json",
  // "grimlist.jsonl.gz", "grimlist.sig" and "latest.json" (one leading "/"
  // ignored) map to their supply paths; any other name fails with "the hub
  // does not serve \"<name>\"".
  SupplyFetch SupplyFetcher() const;

  // ---- Block events and the fleet blocklist (events.cc) ----

  // Uploads the blocks not yet accepted by the hub (at most
  // kEventsPerRun), oldest first; then keeps the public address the hub
  // reports.
  qv::Status PushEvents();
  // The next batch: blocked rows other than "RF" in the window (now minus 7
  // days) that this Uplink has not had accepted in their present form,
  // ordered by blocked_at then id. The ids go to markSent after a 2xx.
  struct EventBatch {
    std::vector<fleet::Event> events;
    std::vector<std::pair<int64_t, std::string>> sent;  // id, blocked_at
  };
  Result<EventBatch> collectEvents();
  // Stores a public, canonical "your_ip" as "net.public_ip".
  void rememberPublicIP(std::string_view text);
  // Applies the fleet blocklist as "RF" blocks: the number of addresses newly
  // blocked or blocked again.
  Result<int64_t> PullBlocklist();
  // True when the hub's list still has the stored ETag (or subscribe is
  // off). Writes nothing.
  Result<bool> BlocklistUnchanged();

  // ---- Observations (observations.cc) ----

  // Uploads the offenders whose record changed since the last upload.
  qv::Status PushObservations();

  // Records the address the hub was reached at in "net.hub_ip", so the
  // firewall never blocks it. Loopback and unspecified addresses are not.
  void rememberHubPeer(std::string_view addr);

  std::string loadKey();
  qv::Status saveKey(std::string_view key);
  // After a refusal: deletes the key, stamps "fleet.revoked_at" and stores
  // the refusal text as the last error.
  void clearKey();
  // The stored key; else, unless the hub refused this host, a new one from
  // enrolment.
  Result<std::string> ensureKey();
  Result<std::string> enroll();

  // The error text of a refused request, the body cut at a character
  // boundary.
  static std::string refusal(std::string_view path, long status, std::string_view body);

  std::string blocklistTag{};

 private:
  void markSent(const EventBatch& b);

  Uplink() = default;
  void logf(std::string_view line) const {
    if (lg) lg(line);
  }
  Result<httpc::Response> send(httpc::Request req);

  store::DB* db = nullptr;
  const config::Config* cfg = nullptr;
  std::string hostURL, supplyURL, agentUID, enrollToken, version;
  bool subscribe = true;
  httpc::Options client{};
  Logger lg = nullptr;
  Env env{};
  // Blocks the hub accepted from this Uplink: id -> hash of the blocked_at
  // sent. Rows leave it when they fall out of the 7-day window.
  std::unordered_map<int64_t, size_t> accepted_{};
};

// ---- Hub calls ----

// The hub refused a pairing request with an HTTP status other than 200. The
// error's text is "hub rejected the request (HTTP <status>)".
inline const Sentinel kHubRejected{"hub rejected the request"};
Error HubRejectedError(int httpStatus);
// The HTTP status of a refusal anywhere in err's chain; none for other errors.
std::optional<int> HubRejectedStatus(const Error& err);

// An approved pairing that could not be stored. The error's text is
// "could not save settings: <cause>".
inline const Sentinel kSaveSettings{"could not save settings"};
Error SaveSettingsError(const Error& cause);
// The text of the storage error wrapped in err; none for other errors.
std::optional<std::string> SaveSettingsCause(const Error& err);

// A pending device-code pairing.
struct DeviceBind {
  std::string Code{};       // what the operator types on the hub
  std::string VerifyURL{};  // where the operator types it
  TimePoint ExpiresAt{};    // when the code stops being valid
  // The request's own: the hub address, the agent UID and the secret that
  // ties the polls to the request. Never shown or logged.
  std::string hostURL{};
  std::string uid{};
  std::string secret{};
};

// Asks the hub at hubURL (trimmed, trailing slashes removed) for a pairing
// code for uid (trimmed; empty: "fleet.agent_uid", [fleet] agent_uid, then
// the host name). The request carries the SHA-256 of a fresh secret; the
// polls carry the secret itself. Failures are message keys: an empty address
// ("請填寫 Hub 位址"), another scheme ("Hub 位址必須以 http:// 或 https://
// 開頭") and plain http off this machine (kPlainHTTPRefused), all before
// anything is sent; an unreachable hub; an unreadable answer or one without
// a code ("Hub 回應無法解析"). A status other than 200 is HubRejectedError.
Result<DeviceBind> RequestDeviceCode(store::DB& db, const config::Config& cfg, std::string_view hubURL,
                                     std::string_view uid, const Env& env = {});

// One poll of the pending pairing. true: approved and stored. An unreachable
// hub, a status other than 200 or an unreadable answer count as pending
// (false). Errors: the hub's reason for a refusal, the code is gone, an
// approval without a key, an unknown status, or the approval could not be
// stored (SaveSettingsError). lg receives what InstallID logs.
Result<bool> PollOnce(const DeviceBind& bind, store::DB& db, const config::Config& cfg, std::string_view version,
                      Logger lg, const Env& env = {});

// Polls at once and then every 3 seconds until the code is approved (the
// binding is then stored), refused or gone, or until ExpiresAt has passed
// (the "gone" error). progress, when given, hears the time left after each
// poll that left the code pending.
qv::Status WaitForApproval(const DeviceBind& bind, store::DB& db, const config::Config& cfg,
                           std::string_view version, Logger lg,
                           const std::function<void(std::chrono::nanoseconds)>& progress = nullptr,
                           const Env& env = {});

// Stores an approval: "fleet.agent_uid" (hubUID, or the pairing's own UID
// when the hub sent none) and "fleet.api_key" together (a failure stores
// neither and is returned as SaveSettingsError); then, failures ignored,
// "fleet.revoked_at" is deleted and "fleet.bound_at" set to now.
qv::Status persist(const DeviceBind& bind, store::DB& db, std::string_view hubUID, std::string_view key);

// ---- One-click link ----

// What the console's one-click link passes to LinkStart and LinkClaim.
struct LinkParams {
  store::DB* db = nullptr;  // required
  const config::Config* cfg = nullptr;
  std::string hubURL{};    // the hub API's base: HostURL
  std::string agentUID{};  // the name this host links under
  // LinkStart: the console address the hub sends the browser back to.
  // LinkClaim: the one-time claim value the hub sent back with it.
  std::string text{};
  std::string version{};
  Logger lg = nullptr;
  Env env{};
};

// The Ed25519 key pair the link is signed with: the 64-byte private key,
// whose last 32 bytes are the public key.
using LinkKey = std::array<unsigned char, 64>;

// The link key stored in "fleet.link_key" (standard base64 of the private
// key). Made and stored when missing or not base64 of 64 bytes; a failed
// write is returned and the new key is not used.
Result<LinkKey> linkKey(store::DB& db);

// Registers a link request with the hub (the host's identity and the link
// key's public half) and gives the hub console page where the operator
// confirms it: HubConsoleURL + "/link?n=" + the hub's nonce. An empty hub
// address or agent UID fails with "需要 Hub 位址與本機名稱" before anything
// is sent, as does plain http off this machine (kPlainHTTPRefused).
Result<std::string> LinkStart(const LinkParams& p);

// Exchanges the claim value, signed with the link key, for the host's agent
// UID and API key and stores them with the bound time (all or none), so the
// host is paired. A refusal reads "hub 拒絕了這次加入（HTTP <status>）：<at
// most 300 bytes of the answer>". When the hub names no agent UID, the one
// the link was made for is stored.
qv::Status LinkClaim(const LinkParams& p);

// What UnpairForUninstall did.
struct UnpairResult {
  bool Attempted = false;  // the host is bound, so the hub was asked
  qv::Status Err{};        // the request's failure (the binding then stays), or Unbind's
  bool UnbindFailed = false;  // the hub released the host; Err is the local failure
  std::string HostURL{};
  std::string AgentUID{};
};

// Tells the hub that the software is being removed and then forgets the
// binding locally. Only a bound host asks: the hub address, the agent UID
// and a stored API key are all present. When the hub could not be told the
// binding stays, so the hub still lists the host. When the hub released the
// host but Unbind fails, Err holds that local error (the key is still
// stored) and UnbindFailed is set.
UnpairResult UnpairForUninstall(store::DB& db, const config::Config& cfg, Logger lg, const Env& env = {});

// Asks the hub (at most once a minute, 3-second limit) whether this host is
// still bound; only the answer "bound" false with reason "unbound" clears the
// local binding, and then true is returned. Every failure gives false.
bool RefreshBinding(store::DB* db, const config::Config& cfg, Logger lg, const Env& env = {});

// Tells the hub the language a signed-in hub user chose. Nothing is sent
// (and success returned) when the host is not bound.
qv::Status SaveConsoleLang(store::DB& db, const config::Config& cfg, Logger lg, int64_t userID,
                           std::string_view lang, const Env& env = {});

}  // namespace qv::agent
