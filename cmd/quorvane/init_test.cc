// The installer's pure helpers; the dialogue itself runs end to end in
// tests/init_e2e_test.cc.
#include "cmd/quorvane/init.h"

#include <gtest/gtest.h>

#include "internal/i18n/i18n.h"
#include "internal/standing/standing.h"

namespace qv::quorvane {
namespace {

TEST(GlobsFor, HttpdNamingByTheLastElement) {
  const LogGlobs httpd{"*access_log,*access_log.1", "*error_log,*error_log.1"};
  const LogGlobs dotted{"*access.log,*access.log.1", "*error.log,*error.log.1"};
  struct Case {
    std::string dir;
    LogGlobs want;
  } cases[] = {
      {"/var/log/httpd", httpd},  {"/var/log/HTTPD/", httpd},     {"/opt/HttpD//", httpd},
      {"C:\\logs\\httpd\\", httpd}, {"httpd", httpd},              {"/var/log/nginx", dotted},
      {"/var/log/httpd2", dotted},  {"/var/log/httpd/old", dotted}, {"", dotted},
  };
  for (const auto& c : cases) EXPECT_EQ(globsFor(c.dir), c.want) << c.dir;
}

// The block the installer prints when choosing the backend raised a
// standing warning, in both languages.
TEST(ToolingWarning, BothLanguages) {
  i18n::Init();
  for (auto slot : standing::SlotOrder()) standing::Set(slot, "");  // what earlier tests raised
  const std::string rule(65, '=');
  EXPECT_TRUE(toolingWarningLines("", "en").empty());
  const std::string key = "iptables 後端需要 %s，但系統上找不到，目前不會實際封鎖任何 IP。";
  standing::RegisterIDs(std::vector<std::string_view>{key});
  standing::Set(standing::kBackend, key, {"iptables, iptables-restore"});
  auto join = [&](const std::string& lang) {
    auto all = standing::All();
    return standing::Join(all, [&](std::string_view id) { return i18n::T(lang, id); });
  };
  const std::string en = join("en");
  ASSERT_NE(en, key);
  EXPECT_EQ(toolingWarningLines(en, "en"),
            (std::vector<std::string>{"", rule, "⚠️  Warning: the firewall tooling is incomplete", rule, en,
                                      "Detection, notification and logging still work, but nothing will actually be "
                                      "blocked.",
                                      "This warning also appears on every console page until it is resolved.", rule}));
  const std::string zh = join("zh-Hant");
  EXPECT_EQ(zh, "iptables 後端需要 iptables, iptables-restore，但系統上找不到，目前不會實際封鎖任何 IP。");
  EXPECT_EQ(toolingWarningLines(zh, "zh-Hant"),
            (std::vector<std::string>{"", rule, "⚠️  警告：防火牆工具不完整", rule, zh,
                                      "偵測、通知與紀錄仍會運作，但封鎖不會生效。",
                                      "安裝完成後，主控台每一頁也會顯示這則警告，直到問題排除。", rule}));
  standing::Set(standing::kBackend, "");
}

}  // namespace
}  // namespace qv::quorvane
