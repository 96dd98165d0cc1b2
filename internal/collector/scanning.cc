/*
 * Settles from the configuration whether logs are collected at all, and words the operator's
 * warnings about it. ScanningState returns its verdict with a warning text and arguments, while
 * applyUnreadable sets its warning directly. The texts double as the IDs that RegisterWarningIDs
 * hands to the standing module, so a new text must be added there too.
 */
#include <array>

#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/standing/standing.h"

namespace qv::collector {

namespace {

constexpr std::string_view kKeyOff =
    "日誌採集已關閉（[collector] scanning = off），這台主機不會偵測任何新的攻擊。既有的封鎖仍然生效。要恢復請把該項改為 on。";
constexpr std::string_view kKeyOffRetired =
    "日誌採集已關閉（[collector] auth_log_paths = %s），這台主機不會偵測任何新的攻擊。既有的封鎖仍然生效。⚠️ "
    "auth_log_paths 這個鍵已經停用，而它現在關掉的是「全部」日誌採集，包含 Apache／nginx 的存取與錯誤日誌——舊版只關認證日誌"
    "那一半。請改用 [collector] scanning = off（如果這正是你要的），或移除 auth_log_paths 以恢復採集。";
constexpr std::string_view kKeyUnknown = "[collector] scanning 的值「%s」無法辨識，採集維持開啟。可用的值是 on 或 off。";
constexpr std::string_view kKeyUnreadable =
    "有 %d 個日誌檔看得到卻讀不開（例如 %s），這些檔案的內容完全沒有被偵測。最常見的原因是檔案屬於 root "
    "而本程式以非特權身分執行（Synology DSM 7 預設如此）。請讓本程式能讀到它，或把它移出被掃描的目錄。";
bool isOnWord(std::string_view v) { return v == "on" || v == "true" || v == "1" || v == "yes"; }

}  // namespace

bool isOffWord(std::string_view v) {
  return v == "off" || v == "false" || v == "0" || v == "no" || v == "none";
}

// The older auth_log_paths counts only while scanning is blank, so scanning = on wins over
// auth_log_paths = none. Case is ignored, and an unknown word such as "Maybe" leaves collection on
// and is quoted as written.
ScanState ScanningState(const config::Config& cfg) {
  std::string scanning = Trimmed(cfg.Get("collector", "scanning", ""));
  if (!scanning.empty()) {
    std::string lower = ToLower(scanning);
    if (isOffWord(lower)) return {true, std::string(kKeyOff), {}};
    if (isOnWord(lower)) return {};
    return {false, std::string(kKeyUnknown), {FmtArg(scanning)}};
  }
  std::string retired = Trimmed(cfg.Get("collector", "auth_log_paths", ""));
  if (!retired.empty() && isOffWord(ToLower(retired))) return {true, std::string(kKeyOffRetired), {FmtArg(retired)}};
  return {};
}

void applyUnreadable(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    standing::Set(standing::kLogUnreadable, "");
    return;
  }
  // Argument order follows the placeholders in the text: the count for %d, then the first path for
  // %s.
  standing::Set(standing::kLogUnreadable, kKeyUnreadable, {FmtArg(static_cast<int64_t>(paths.size())), FmtArg(paths.front())});
}

void RegisterWarningIDs() {
  static constexpr std::array<std::string_view, 8> kIDs = {kKeyOff,     kKeyOffRetired,  kKeyUnknown,
                                                           kKeyUnreadable, kKeyProxied, kKeyAdviceNginx,
                                                           kKeyAdviceApache, kKeyAdviceOther};
  standing::RegisterIDs(kIDs);
}

}  // namespace qv::collector
