// The process-wide table of standing warnings: conditions that stay true until
// whoever raised them clears them (a damaged database, collection switched
// off, a firewall backend that cannot block, ...). Raisers put a message key
// with its arguments into a named slot; the console and the installer read
// every raised warning in a fixed slot order and show them as one line.
//
// The table lives in memory only and starts empty in every process. Set, All
// and RegisterIDs may be called from any thread; one lock guards the table.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/printf.h"

namespace qv::standing {

// The slots, in reporting order.
inline constexpr std::string_view kDatabaseDamaged = "database_damaged";
inline constexpr std::string_view kPassStalled = "pass_stalled";
inline constexpr std::string_view kPackageEmergency = "package_emergency";
inline constexpr std::string_view kCollectingOff = "collecting_off";
inline constexpr std::string_view kLogUnreadable = "log_unreadable";
inline constexpr std::string_view kWeblogProxied = "weblog_proxied";
inline constexpr std::string_view kWeblogProxiedAdvice = "weblog_proxied_advice";
inline constexpr std::string_view kBackend = "backend";
inline constexpr std::string_view kSyncFailed = "sync_failed";
inline constexpr std::string_view kDegraded = "degraded";
inline constexpr std::string_view kPublicIPUnknown = "public_ip_unknown";
inline constexpr std::string_view kWhitelistFrag = "whitelist_frag";

// One raised warning: a catalog key (Traditional Chinese, possibly with
// format verbs) and the arguments for its verbs.
struct Warning {
  std::string ID;
  std::vector<FmtArg> Args;
};

// The twelve slot names in reporting order.
std::span<const std::string_view> SlotOrder();

// Raises the slot with id and args, replacing what it held; an empty id clears
// it. Any slot name is stored, but only those of SlotOrder() are ever listed.
void Set(std::string_view slot, std::string_view id, std::vector<FmtArg> args = {});

// Copies of the raised warnings in slot order; empty when nothing is raised.
std::vector<Warning> All();

// Records the keys a raiser may put into a slot. Each raiser calls it once at
// start-up with all of its keys.
void RegisterIDs(std::span<const std::string_view> ids);

// Translates a key into the reader's language, e.g. i18n::T bound to a tag.
using Translator = std::function<std::string(std::string_view id)>;

// One line: each warning's key, translated when translate is set, formatted
// with its arguments when it has any (a key without arguments is used as it
// is, so a literal "%" stays), joined with one blank.
std::string Join(std::span<const Warning> warnings, const Translator& translate = nullptr);

}  // namespace qv::standing
