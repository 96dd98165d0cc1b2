// The notice text of the application-error check.
#include <fmt/format.h>

#include "internal/appcheck/appcheck.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"

namespace qv::appcheck {

namespace {

// Run has already set notified_at for the findings it hands over, so those beyond this limit also
// wait out the cooldown.
constexpr size_t kListed = 10;

// The zh-Hant notice shows these texts as written; for "en" the i18n calls return the English
// wording.
constexpr std::string_view kHeading = "Quorvane 應用程式異常：%d 個端點持續回傳 4xx";
constexpr std::string_view kExplanation = "（請求來自正在正常使用網站的客戶端，判定為程式問題而非攻擊，未封鎖）";
constexpr std::string_view kNew = "新發現";
constexpr std::string_view kOngoing = "持續中";
constexpr std::string_view kTotalHits = "（該路徑 4xx 共 %d 次）";
constexpr std::string_view kFindingLine = "- [%s] %s %s — %s，%d 個用戶端";
constexpr std::string_view kShowing = "（列出 %d／%d）";
constexpr std::string_view kMore = "（另有 %d 個未列出）";
constexpr std::string_view kWindowMinutes = "統計區間：最近 %d 分鐘。同一端點每 24 小時最多通知一次。";
constexpr std::string_view kWindowDays = "統計區間：最近 %d 天。同一端點每 24 小時最多通知一次。";

}  // namespace

std::string Message(std::span<const Finding> findings, int windowMinutes, std::string_view lang) {
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line(i18n::Tf(lang, kHeading, static_cast<int64_t>(findings.size())));
  line(i18n::T(lang, kExplanation));
  for (size_t i = 0; i < findings.size(); ++i) {
    // Reached only with more than ten findings: for twelve, i == 10 prints that 2 are left and
    // ends the list.
    if (i == kListed) {
      line(i18n::Tf(lang, kMore, static_cast<int64_t>(findings.size() - kListed)));
      break;
    }
    const Finding& f = findings[i];
    // Names only the leading status; the total over the counted statuses follows when others
    // contributed.
    std::string detail = fmt::format("{} x{}", f.Status, f.StatusHits);
    if (f.Mixed()) detail += i18n::Tf(lang, kTotalHits, f.Hits);
    line(i18n::Tf(lang, kFindingLine, i18n::T(lang, f.FirstNew ? kNew : kOngoing), EscapeControls(f.Vhost),
                  EscapeControls(f.Path), detail, f.Clients));
    if (!f.IPs.empty()) {
      std::string ips = "    " + Join(f.IPs, ", ");
      // Clients counts everyone while IPs is capped at 15, so 20 clients are shown as 15 of 20.
      if (static_cast<int64_t>(f.IPs.size()) < f.Clients) {
        ips += i18n::Tf(lang, kShowing, static_cast<int64_t>(f.IPs.size()), f.Clients);
      }
      line(ips);
    }
  }
  // Whole days are written as days, so 2880 gives 2 while 90 stays in minutes.
  if (windowMinutes % 1440 != 0) {
    line(i18n::Tf(lang, kWindowMinutes, windowMinutes));
  } else {
    line(i18n::Tf(lang, kWindowDays, windowMinutes / 1440));
  }
  return out;
}

}  // namespace qv::appcheck
