// The host's side of the hub link: its binding, read from the app_settings
// rows the pairing wrote, and the plain settings access the service, the
// commands and the update operations share.
//
// Everything here works on settings rows and the configuration file alone.
// The hub calls (asking for a pairing code, waiting for its approval, telling
// the hub about an uninstall) go through the functions under "Hub calls",
// whose network side is not in this build yet: each answers with the error
// kNoHubLink, worded for the person who asked.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::agent {

// The hub endpoint used when [fleet] host_url is not set. The resolver of
// infrastructure addresses keeps this host name off the blocklist.
inline constexpr std::string_view kDefaultHubURL = "https://hub.quorvane.net";

// The value of one app_settings row with surrounding white space removed.
// Empty when there is no handle, no row, a NULL value or the read fails.
std::string settingValue(store::DB* db, std::string_view name);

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

// The settings row name when it holds more than white space (trimmed), else
// [section] key of the configuration (trimmed); empty without either.
std::string resolve(store::DB* db, const config::Config* cfg, std::string_view name, std::string_view section,
                    std::string_view key);

// The hub's base address: [fleet] host_url trimmed and without trailing
// slashes, else kDefaultHubURL. Never empty; the settings table is not read.
std::string HostURL(store::DB* db, const config::Config* cfg);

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

// ---- Hub calls ----

// The error of every hub call while the hub link is not in this build.
inline const Sentinel kNoHubLink{"the hub link is not available in this build yet"};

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
  // ties the polls to the request. Never shown.
  std::string hostURL{};
  std::string uid{};
  std::string secret{};
};

// Asks the hub at hubURL (trimmed, trailing slashes removed) for a pairing
// code for uid. An empty address fails with the message key "請填寫 Hub 位址",
// one that does not begin "http://" or "https://" with "Hub 位址必須以 http://
// 或 https:// 開頭"; both before anything is sent. The request itself needs the
// hub link and fails with the key kDeviceCodeUnavailable until it exists.
Result<DeviceBind> RequestDeviceCode(store::DB& db, const config::Config& cfg, std::string_view hubURL,
                                     std::string_view uid);
// The message key of a device-code request this build cannot send.
inline constexpr std::string_view kDeviceCodeUnavailable = "此版本尚未提供以裝置代碼與 Hub 配對的功能";

// Polls the hub every 3 seconds until the code is approved (the binding is
// then stored), refused or expired.
qv::Status WaitForApproval(const DeviceBind& bind, store::DB& db, const config::Config& cfg,
                           std::string_view version);

// What UnpairForUninstall did.
struct UnpairResult {
  bool Attempted = false;  // the host is bound, so the hub was asked
  qv::Status Err{};        // the request's failure; the binding then stays
  std::string HostURL{};
  std::string AgentUID{};
};

// Tells the hub that the software is being removed and then forgets the
// binding locally. Only a bound host asks: the hub address, the agent UID
// and a stored API key are all present. When the hub could not be told the
// binding stays, so the hub still lists the host. A failing Unbind after the
// hub was told is only logged.
UnpairResult UnpairForUninstall(store::DB& db, const config::Config& cfg);

}  // namespace qv::agent
