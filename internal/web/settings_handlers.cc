// The settings page: console language, host label, notification behaviour
// and the email channel, the test notice, and unbinding from the hub.
//
// The page reads through the read-only pool. A save writes every row in one
// transaction, so a failure never leaves the email channel half changed. The
// SMTP password is written only when a new one is typed and never goes back
// to the browser, into the audit log or into a log line.
#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/notify/notify.h"
#include "internal/web/handlers.h"
#include "internal/web/settings.h"

namespace qv::web {

namespace {

// The match is exact and lower-case, so callers pass names that went through splitChannels; a
// stored "Webhook" is recognised that way.
bool removedChannel(std::string_view ch) { return ch == "webhook" || ch == "telegram"; }

// The trimmed text when it is an integer within lo..hi, else def.
std::string intOr(std::string_view text, int64_t lo, int64_t hi, std::string_view def) {
  // The result is the trimmed text itself, and bad input is replaced without an error. For the
  // SMTP port, " 25 " gives "25", while "70000", "abc" and an empty field all give "587".
  std::string t = Trimmed(text);
  auto v = ParseDecimal(t);
  return v && *v >= lo && *v <= hi ? t : std::string(def);
}

// Used as the upper bound where only the lower one matters, as for max_per_pass.
constexpr int64_t kNoUpper = INT64_MAX;

}  // namespace

// Order and duplicates are kept: " Syslog,,EMAIL" gives "syslog" and "email". Callers can
// therefore compare with lower-case literals.
std::vector<std::string> splitChannels(std::string_view list) {
  std::vector<std::string> out;
  for (const auto& item : Split(list, ",")) {
    std::string ch = AsciiLower(Trimmed(item));
    if (!ch.empty()) out.push_back(std::move(ch));
  }
  return out;
}

// Touches no database: it reads the form through field and returns what to store, so SettingsSave
// can refuse a form before anything is written.
settingsSave settingsRows(const std::function<std::string(std::string_view)>& field, std::string_view otherChannels) {
  settingsSave s;
  const bool email = field("email_enabled") == "1";
  const std::string severity = field("min_severity");
  // The severity is compared untrimmed and case-sensitively; anything but the three known words is
  // stored as "medium".
  s.severity = severity == "high" || severity == "medium" || severity == "low" ? severity : "medium";
  s.summaryHour = intOr(field("daily_summary_hour"), -1, 23, "8");
  const std::string host = Trimmed(field("smtp_host"));
  const std::string port = intOr(field("smtp_port"), 1, 65535, "587");
  const std::string from = Trimmed(field("from"));
  s.to = Trimmed(field("to"));
  // These three fields are required only while email is being switched on. With email off, a
  // half-filled set is stored as typed. Returning here leaves rows empty, which keeps the promise
  // settingsSave makes about failure.
  if (email && (host.empty() || from.empty() || s.to.empty())) {
    s.failure = "啟用 Email 通知需填寫 SMTP 主機、寄件位址與收件位址";
    return s;
  }
  s.channels = std::string(otherChannels);
  // The comma is added only after an existing name: "syslog" becomes "syslog,email", and an empty
  // list becomes "email". With email off the list is just the other channels, possibly empty.
  if (email) s.channels += s.channels.empty() ? "email" : ",email";
  s.smtp = host + ":" + port;
  // console.lang has to stay the first row, because SettingsSave takes the language for the cookie
  // from rows.front(). The numeric fields have already been replaced by their defaults where they
  // were out of range.
  s.rows = {
      {"console.lang", i18n::Normalize(field("lang"))},
      {"notify.host_label", Trimmed(field("host_label"))},
      {"notify.channels", s.channels},
      {"notify.min_severity", s.severity},
      {"notify.max_per_pass", intOr(field("max_per_pass"), 1, kNoUpper, "30")},
      {"notify.batch_hours", intOr(field("batch_hours"), 0, 24, "0")},
      {"notify.daily_summary_hour", s.summaryHour},
      {"email.smtp_host", host},
      {"email.smtp_port", port},
      {"email.username", Trimmed(field("username"))},
      {"email.from", from},
      {"email.to", s.to},
  };
  // The page shows only whether a password exists, so an empty field means "unchanged". Adding the
  // row regardless would overwrite the stored password with an empty one on each ordinary save.
  // The value is not trimmed, since spaces may belong to it.
  if (std::string pass = field("password"); !pass.empty()) s.rows.emplace_back("email.password", std::move(pass));
  return s;
}

// r may be null; the language then comes from the console's own setting instead of the request.
settingsForm HandlerContext::loadSettingsForm(const Request* r) const {
  const auto eff = config::EffectiveSettings(*rdb, cfg);
  // A setting that is absent reads as an empty string, so the form never fails on a missing name.
  auto value = [&eff](const char* name) {
    auto it = eff.find(name);
    return it == eff.end() ? std::string() : it->second;
  };
  settingsForm f;
  f.Lang = r ? ui.LangFor(*r) : ConsoleLang(rdb, &cfg);
  std::vector<std::string> others, removed;
  // Sorts each configured name into one of three groups: "syslog,Email,webhook" sets EmailEnabled,
  // puts "syslog" in others and "webhook" in removed. SettingsSave passes only the others on to
  // settingsRows, so the next save drops the removed names from the stored list.
  for (auto& ch : splitChannels(value("notify.channels"))) {
    if (ch == "email") {
      f.EmailEnabled = true;
    } else if (removedChannel(ch)) {
      removed.push_back(std::move(ch));
    } else {
      others.push_back(std::move(ch));
    }
  }
  // Joined with a plain comma in every language, because this text is stored again by a save; the
  // two lists meant for display use a translated separator.
  f.OtherChannels = Join(others, ",");
  f.RemovedChannels = Join(removed, i18n::T(f.Lang, "、"));
  f.MinSeverity = value("notify.min_severity");
  f.MaxPerPass = value("notify.max_per_pass");
  f.BatchHours = value("notify.batch_hours");
  f.DailySummaryHour = value("notify.daily_summary_hour");
  f.SMTPHost = value("email.smtp_host");
  f.SMTPPort = value("email.smtp_port");
  f.Username = value("email.username");
  f.HasPassword = !value("email.password").empty();
  f.From = value("email.from");
  f.To = value("email.to");
  const config::Getter get = config::DBGetter(*rdb, cfg);
  f.HostLabel = get("notify", "host_label", "");
  // This notifier is built only to ask which channels it cannot use and how it names the host;
  // nothing is sent through it here.
  auto n = notify::Notifier::NewFromGetter(get, notifyEnv);
  f.UnavailableChannels = Join(n->UnavailableChannels(), i18n::T(f.Lang, "；"));
  f.HostIdentity = n->Source();
  return f;
}

void HandlerContext::Settings(const Request& r, Response& w) const {
  const settingsForm f = loadSettingsForm(&r);
  const std::string lang = f.Lang;
  PageData d;
  d.Flag("EmailEnabled", f.EmailEnabled);
  for (std::string_view sev : {"high", "medium", "low"}) {
    // The labels are message keys, translated anew for each request, so the static map can be
    // shared between languages. at() throws on an unknown key, so a severity added to the loop
    // needs an entry here too.
    static const std::map<std::string_view, std::string_view> labels = {
        {"high", "high（只通知高危）"}, {"medium", "medium（中危以上）"}, {"low", "low（全部封鎖）"}};
    PageData opt;
    opt.Set("Value", std::string(sev)).Set("Label", i18n::T(lang, labels.at(sev))).Flag("Selected", f.MinSeverity == sev);
    d.lists["Severities"].push_back(std::move(opt));
  }
  d.Set("MaxPerPass", f.MaxPerPass).Set("BatchHours", f.BatchHours).Set("DailySummaryHour", f.DailySummaryHour);
  d.Set("SMTPHost", f.SMTPHost).Set("SMTPPort", f.SMTPPort).Set("SMTPUsername", f.Username);
  d.Flag("HasPassword", f.HasPassword).Set("From", f.From).Set("To", f.To);
  d.Set("OtherChannels", f.OtherChannels);
  d.Set("OtherChannelsText", f.OtherChannels.empty() ? "" : i18n::Tf(lang, "其他管道（%v）維持啟用", f.OtherChannels));
  d.Set("UnavailableText",
        f.UnavailableChannels.empty()
            ? ""
            : i18n::Tf(lang, "已設定的通知管道無法使用：%v。在此情況下訊息不會送達，請先排除後再依賴它。",
                       f.UnavailableChannels));
  d.Set("RemovedText",
        f.RemovedChannels.empty()
            ? ""
            : i18n::Tf(lang,
                       "設定中的通知管道「%v」已於本版移除，目前被忽略。請改用 syslog 或 Email，並在下方儲存一次以清除這筆設定。",
                       f.RemovedChannels));
  d.Set("HostLabel", f.HostLabel).Set("HostIdentity", f.HostIdentity).Set("HostLinePrefix", f.HostLinePrefix);
  for (const auto& l : i18n::Supported()) {
    PageData opt;
    opt.Set("Tag", std::string(l.Tag)).Set("Name", std::string(l.Name)).Flag("Selected", l.Tag == lang);
    d.lists["LangOptions"].push_back(std::move(opt));
  }

  const agent::Status fleet = agent::State(rdb, &cfg);
  // Being enrolled wins: a recorded revocation time shows as revoked only while the host is not
  // enrolled.
  d.Flag("Enrolled", fleet.Enrolled).Flag("Revoked", !fleet.Enrolled && !fleet.RevokedAt.empty());
  d.Set("HostURL", fleet.HostURL).Set("AgentUID", fleet.AgentUID).Set("LastOK", fleet.LastOK);
  d.Set("LastError", fleet.LastError).Set("RevokedAt", fleet.RevokedAt);
  d.Set("LinkHint", i18n::Tf(lang, "會帶著這台主機的名稱前往 %s，登入或註冊後按確認即可完成。Hub 的帳號密碼不會經過這台主機。",
                             fleet.HostURL));
  d.Set("SaveHref", ui.URL("/settings_save")).Set("TestHref", ui.URL("/settings_test"));
  d.Set("BindHref", ui.URL("/fleet_bind")).Set("LinkHref", ui.URL("/hub_link"));
  render(w, r, "settings", i18n::T(lang, "系統設定"), std::move(d));
}

void HandlerContext::SettingsSave(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/settings");
  if (!s) return;
  // The other channels come from the stored settings, not from the posted form, so saving the
  // email fields does not switch off a channel such as syslog.
  const settingsForm current = loadSettingsForm(&r);
  const settingsSave save =
      settingsRows([&r](std::string_view name) { return webui::FormValue(r, name); }, current.OtherChannels);
  if (!save.failure.empty()) {
    s->Fail(save.failure);
    return ui.Redirect(w, r, "/settings");
  }
  // A failure returns before the cookie, the audit entry and the success message, so none of them
  // reports settings that were not stored.
  if (auto st = config::SaveSettings(*db, save.rows); !st) {
    s->Fail("設定儲存失敗：%v", {st.error()});
    return ui.Redirect(w, r, "/settings");
  }
  // What the settings change may lift or set: the automatic update's hold-back.
  if (const auto sw = agent::AutoUpdateEnabled(rdb, &cfg); sw.On && sw.Readable) {
    // Must follow the save, so that the precondition is judged with the new settings. It runs only
    // when the update switch was readable and is on.
    agent::RecordAutoUpdateBlocked(db, agent::AutoUpdatePrecondition(db, &cfg, [](std::string_view l) { log::Line(l); }));
  }
  // The first row is console.lang in its normalised form, so the cookie agrees with the stored
  // language even if the posted tag was odd.
  ui.SetLangCookie(w, r, save.rows.front().second);
  audit("settings_update", s->UserID,
        "channels=" + save.channels + " min_severity=" + save.severity + " summary_hour=" + save.summaryHour +
            " smtp=" + save.smtp + " to=" + save.to,
        r, "notify");
  s->Flash("設定已儲存（下一輪偵測 pass 生效，每日摘要時刻立即生效）");
  ui.Redirect(w, r, "/settings");
}

void HandlerContext::SettingsTest(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/settings");
  if (!s) return;
  // What is saved goes out, not what the page shows unsaved.
  auto n = notify::Notifier::NewWithDB(*db, cfg, notifyEnv);
  if (!n->Enabled()) {
    // A channel that is switched on but cannot be opened is named with its
    // cause; only when none is switched on at all is the operator sent to save.
    const std::string lang = ui.LangFor(r);
    std::vector<std::string> unusable = n->UnavailableChannels();
    const auto eff = config::EffectiveSettings(*db, cfg);
    const auto channels = eff.find("notify.channels");
    // Reached only when the notifier has nothing usable, so an email entry in the list is reported
    // as lacking its host or addresses. The break keeps a duplicate "email" from being named
    // twice.
    for (const auto& ch : splitChannels(channels == eff.end() ? "" : channels->second)) {
      if (ch == "email") {
        unusable.push_back(i18n::T(lang, "email：缺少 SMTP 主機、寄件位址或收件位址"));
        break;
      }
    }
    if (unusable.empty()) {
      s->Fail("尚未啟用任何通知管道，請先儲存設定");
    } else {
      s->Fail("已啟用的通知管道無法使用：%v。請先排除問題再測試。", {Join(unusable, i18n::T(lang, "；"))});
    }
    return ui.Redirect(w, r, "/settings");
  }
  if (auto st = n->SendText(n->T("Quorvane 通知測試訊息 — 設定頁發送測試成功")); !st) {
    s->Fail("測試發送失敗：%v", {st.error()});
  } else {
    s->Flash("測試訊息已送出，請檢查收件匣");
  }
  ui.Redirect(w, r, "/settings");
}

void HandlerContext::FleetBind(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/settings");
  if (!s) return;
  // "forget" is the only operation accepted; any other value, including an empty one, is refused
  // before Unbind is called.
  if (webui::FormValue(r, "op") != "forget") {
    s->Fail("未知的操作");
  } else if (auto st = agent::Unbind(*db); !st) {
    s->Fail("中斷連線失敗：%v", {st.error()});
  } else {
    s->Flash("已中斷與 Hub 的連線");
    // Only a successful unbinding is audited; the failure branches just leave their message for
    // the settings page.
    audit("fleet_unbind", s->UserID, "", r);
  }
  ui.Redirect(w, r, "/settings");
}

}  // namespace qv::web
