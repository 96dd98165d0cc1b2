// init: the installer. Asks a few questions (none with -defaults), writes
// quorvane.ini, creates the database, warns when the firewall tooling is
// incomplete, offers the historical scan and prints how to start. Every
// outcome ends with status 0; failures are told on standard output.
#include "cmd/quorvane/init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stop_token>

#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/i18n/i18n.h"
#include "internal/seed/seed.h"
#include "internal/standing/standing.h"

namespace qv::quorvane {

namespace {

constexpr std::string_view kDefaultsConfigPath = "/etc/quorvane/quorvane.ini";
constexpr std::string_view kDefaultDBDir = "/var/lib/quorvane";
constexpr std::string_view kDefaultDBFile = "quorvane.db";
constexpr std::string_view kListenAddr = "127.0.0.1:8092";
constexpr std::string_view kUpdateURL = "https://update.quorvane.example/update/agent";
constexpr std::string_view kExampleHub = "https://hub.quorvane.example";
constexpr std::string_view kLogDirFallback = "/var/log/apache2";
constexpr std::string_view kLogDirCandidates[] = {"/var/log/apache2", "/var/log/nginx", "/var/log/httpd",
                                                  "C:\\inetpub\\logs\\LogFiles"};
const std::string kRule(65, '=');

// One conversation on standard input and output in one language.
class dialogue {
 public:
  explicit dialogue(std::string lang) : lang_(std::move(lang)) {}

  std::string t(std::string_view key) const { return i18n::T(lang_, key); }
  template <typename... Args>
  std::string tf(std::string_view key, const Args&... args) const {
    return i18n::Tf(lang_, key, args...);
  }
  void line(std::string_view text = "") const {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // Prints the prompt, reads one line; nothing at the end of input.
  static std::optional<std::string> ask(std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return std::nullopt;
    return std::string(TrimSpace(answer));
  }
  // ask, the end of input and an empty answer giving def.
  static std::string askOr(std::string_view prompt, std::string_view def) {
    auto a = ask(prompt);
    return !a || a->empty() ? std::string(def) : *a;
  }
  const std::string& lang() const { return lang_; }

 private:
  std::string lang_;
};

// The file at path, parsed. Unlike the lookup of the other commands this
// never falls back to another candidate file.
Result<config::Config> loadFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto cfg = config::Config::Parse(*text, path);
  if (cfg) cfg->Path = path;
  return cfg;
}

struct answers {
  std::string lang{};
  bool centralized = false;
  std::string hubURL{}, code{}, hostName{}, logDir{}, dbPath{}, logGlobs{}, errorGlobs{};
  bool unattended() const { return centralized && !code.empty(); }
};

std::string keyLine(std::string_view key, std::string_view value) {
  return value.empty() ? fmt::format("{} =\n", key) : fmt::format("{} = {}\n", key, value);
}

// The configuration file's text.
std::string composeConfig(const answers& a) {
  std::string s;
  s += "; Quorvane configuration, written by `quorvane init`.\n\n";
  s += "[database]\n";
  s += "; Keep the database on a local disk: network shares break its file locking.\n";
  s += keyLine("path", a.dbPath);
  s += "\n[collector]\n";
  s += keyLine("log_dir", a.logDir);
  s += "; File-name patterns of the access and error logs in log_dir, comma-separated. Only\n"
       "; files whose names match are read: a log that rotation moves to a name no pattern\n"
       "; matches (logrotate's dateext, access.log-20261218, or access.log.old) is not read on,\n"
       "; and the lines written to it since the last pass are lost. For such rotations add\n"
       "; the rotated name, e.g. *access.log-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9] or\n"
       "; *access.log.old (and the same for error logs), with logrotate's delaycompress:\n"
       "; compressed files are not read.\n";
  s += keyLine("log_globs", a.logGlobs);
  s += keyLine("error_log_globs", a.errorGlobs);
  s += "\n[scheduler]\n";
  s += "; Minutes between detection passes; one pass also runs at start.\n";
  s += keyLine("interval_minutes", "5");
  s += "\n[web]\n";
  s += keyLine("listen_addr", kListenAddr);
  s += "\n[console]\n";
  s += "; Console language: en or zh-Hant.\n";
  s += keyLine("lang", a.lang);
  s += "\n[geoip]\n";
  s += keyLine("db_path", "");
  s += "\n[maintenance]\n";
  s += keyLine("retention_days", "3");
  s += "\n[update]\n";
  s += "; url: the self-update source that holds latest.json and the signed binaries;\n";
  s += "; clear it to switch update checks off. auto needs the url and a built-in public key.\n";
  s += keyLine("url", kUpdateURL);
  s += keyLine("auto", "false");
  if (a.unattended()) {
    s += "\n[console]\n";
    s += "; The console is off: this host is managed from the hub. Detection, blocking and\n";
    s += "; the hub link keep running. Set enabled = true and restart to bring the console back.\n";
    s += keyLine("enabled", "false");
  }
  if (a.centralized) {
    s += "\n[fleet]\n";
    s += "; enroll_token is the per-host code issued on the hub's administration console. It is\n";
    s += "; used once, at the first enrolment; the API key issued then is kept in the database.\n";
    s += "; An empty code is normal: bind the host from its own console with one click.\n";
    s += keyLine("host_url", a.hubURL);
    s += keyLine("agent_uid", a.hostName);
    s += keyLine("enroll_token", a.code);
    s += keyLine("subscribe", "true");
  }
  return s;
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string configPathFor(bool defaults) {
  if (defaults) return std::string(kDefaultsConfigPath);
  std::string exe = ExecutablePath();
  return exe.empty() ? std::string(config::kFileName) : JoinPath(DirName(exe), config::kFileName);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The standing warnings that choosing the backend for this configuration
// raises, as one translated line; empty when there are none.
std::string firewallWarnings(const std::string& path, const dialogue& d) {
  auto cfg = loadFile(path);
  if (!cfg) return "";
  (void)blocker::New(*cfg);
  auto all = standing::All();
  return standing::Join(all, [&](std::string_view id) { return d.t(id); });
}

}  // namespace

std::string searchLogDirs() {
  for (auto c : kLogDirCandidates) {
    struct stat st {};
    if (::stat(std::string(c).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::string(c);
  }
  return std::string(kLogDirFallback);
}

LogGlobs globsFor(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  size_t cut = dir.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? dir : dir.substr(cut + 1);
  if (ToLower(last) == "httpd") return {"*access_log,*access_log.1", "*error_log,*error_log.1"};
  return {"*access.log,*access.log.1", "*error.log,*error.log.1"};
}

std::vector<std::string> toolingWarningLines(const std::string& joined, const std::string& lang) {
  if (joined.empty()) return {};
  const dialogue d(lang);
  return {"",
          kRule,
          "⚠️  " + d.t("警告：防火牆工具不完整"),
          kRule,
          joined,
          d.t("偵測、通知與紀錄仍會運作，但封鎖不會生效。"),
          d.t("安裝完成後，主控台每一頁也會顯示這則警告，直到問題排除。"),
          kRule};
}

void offerHistoricalScan(store::DB& db, const std::string& configPath, bool defaults, const std::string& lang) {
  const dialogue d(lang);
  if (!defaults) {
    d.line();
    d.line(d.t("是否掃描既有的歷史日誌，建立初始保護？（建議）"));
    d.line("  " + d.t("會讀取現有的 log（含壓縮輪替檔），依規則判定並封鎖過去 30 天內的攻擊來源。"));
    d.line("  " + d.t("原始日誌不會寫入資料庫；判定結果可用 `quorvane seed -clear` 一次全部還原。"));
    std::string a = ToLower(dialogue::ask(d.t("掃描？[Y/n]: ")).value_or(""));
    if (a == "n" || a == "no") {
      d.line(d.t("已略過。之後可執行：") + fmt::format("quorvane seed -config \"{}\" -dry-run", configPath));
      return;
    }
  }
  auto cfg = loadFile(configPath);
  if (!cfg) {
    d.line(d.tf("警告: 無法載入設定，略過歷史掃描: %v", cfg.error()));
    return;
  }
  seed::Result result;
  if (auto st = seed::Run(std::stop_token{}, db, *cfg, 0, false, 0, nullptr, result); !st) {
    d.line(d.tf("警告: 歷史掃描失敗（不影響安裝）: %v", st.error()));
    return;
  }
  d.line("✓ " + d.tf("歷史掃描完成：封鎖 %d 個 IP，另有 %d 個因證據過舊僅列入統計。", result.Blocked,
                     result.StatisticsOnly));
  if (result.Blocked > 0) {
    d.line("  " + d.t("如需還原：") + "quorvane seed -clear");
    if (auto st = blocker::SyncFirewall(db, *cfg); !st) d.line(d.tf("警告: 防火牆同步失敗: %v", st.error()));
  }
}

void RunInit(bool reconfigure, bool defaults) {
  // 1. Language.
  std::string lang(i18n::kEn);
  if (!defaults) {
    std::puts("Language / 語言:  [1] English   [2] 繁體中文");
    if (dialogue::ask("Select [1]: ").value_or("") == "2") lang = i18n::kZhHant;
    std::puts("");
  }
  const dialogue d(lang);
  answers a{.lang = lang};

  // 2. Banner.
  d.line(kRule);
  d.line(std::string(14, ' ') + d.t("Quorvane 伺服器監控與防護系統 - 初始化精靈"));
  d.line(kRule);
  d.line();

  // 3 and 4. Where the file goes, and what is there already.
  const std::string path = configPathFor(defaults);
  std::optional<config::Config> old;
  if (exists(path)) {
    if (!defaults && !reconfigure) {
      d.line(d.tf("警告: 偵測到已存在的設定檔 %s。", path));
      std::string yes = ToLower(dialogue::ask(d.t("是否要重新執行初始化設定？這將會覆寫現有設定！[y/N]: ")).value_or(""));
      if (yes != "y" && yes != "yes") {
        d.line(d.t("已取消初始化。"));
        return;
      }
    }
    if (auto loaded = loadFile(path)) old = std::move(*loaded);
    if (defaults && old) {
      d.line(d.tf("已存在設定檔 %s：保留目前的資料庫，略過非互動式初始化。", path));
      return;
    }
  }

  // 5 to 9. Mode, hub and host.
  if (!defaults) {
    d.line(d.t("部署模式："));
    d.line("  " + d.t("[1] 單機模式：本機 Web console 管理（預設）"));
    d.line("  " + d.t("[2] 集中模式：綁定到中央 Hub 管理"));
    a.centralized = dialogue::ask(d.t("請選擇 [1]: ")).value_or("") == "2";
    if (a.centralized) {
      while (a.hubURL.empty()) {
        auto hub = dialogue::ask(d.tf("Hub 位址（例 %s）: ", kExampleHub));
        if (!hub) {
          d.line();
          d.line(d.t("已取消初始化。"));
          return;
        }
        a.hubURL = *hub;
      }
      a.code = dialogue::askOr(d.t("專屬碼（無人值守安裝才需要，向供應商索取；直接按 Enter 略過，之後在本機主控台一鍵綁定）: "), "");
      const std::string host = hostName();
      a.hostName = dialogue::askOr(d.tf("此主機的識別名稱 [%s]: ", host), host);
    }
  }

  // 10. Log directory and database path.
  auto fromOld = [&](std::string_view section, std::string_view key, std::string def) {
    if (old) {
      std::string v = Trimmed(old->Get(section, key));
      if (!v.empty()) return v;
    }
    return def;
  };
  a.logDir = fromOld("collector", "log_dir", searchLogDirs());
  a.dbPath = fromOld("database", "path", JoinPath(kDefaultDBDir, kDefaultDBFile));
  if (!defaults) {
    a.logDir = dialogue::askOr(d.tf("請輸入網站存取日誌目錄 [%s]: ", a.logDir), a.logDir);
    a.dbPath = dialogue::askOr(d.tf("請輸入 SQLite 資料庫路徑（務必使用本地磁碟，勿放網路共享）[%s]: ", a.dbPath), a.dbPath);
  }

  // 11. The file.
  d.line();
  d.line(d.tf("正在寫入設定檔 %s ...", path));
  if (auto st = MkdirAll(DirName(path), 0755); !st) {
    d.line(d.tf("錯誤: 無法建立設定檔目錄: %v", st.error()));
    return;
  }
  const LogGlobs globs = globsFor(a.logDir);
  a.logGlobs = fromOld("collector", "log_globs", globs.access);
  a.errorGlobs = fromOld("collector", "error_log_globs", globs.error);
  // The per-host code is an enrolment credential: only root may read a file
  // that carries one.
  const mode_t mode = a.centralized && !a.code.empty() ? 0600 : 0644;
  if (auto st = WriteFileAtomic(path, composeConfig(a), mode); !st) {
    d.line(d.tf("錯誤: 無法寫入設定檔 %s: %v", path, st.error()));
    return;
  }
  d.line("✓ " + d.t("設定檔寫入成功。"));

  // 12. The database.
  d.line(d.t("正在初始化資料庫與建表..."));
  if (auto st = MkdirAll(DirName(a.dbPath), 0755); !st) {
    d.line(d.tf("錯誤: 無法建立資料庫目錄: %v", st.error()));
    return;
  }
  auto db = store::Open(a.dbPath);
  if (!db) {
    d.line(d.tf("錯誤: 無法開啟/初始化資料庫: %v", db.error()));
    return;
  }
  d.line("✓ " + d.t("資料庫初始化完成（登入一律在 Hub，本機不建立帳號）。"));

  // 13. Firewall tooling.
  for (const auto& l : toolingWarningLines(firewallWarnings(path, d), lang)) d.line(l);

  // 14. Historical scan.
  offerHistoricalScan(**db, path, defaults, lang);

  // 15. Summary.
  d.line();
  d.line(kRule);
  d.line(std::string(21, ' ') + d.t("Quorvane 初始化成功！"));
  d.line(kRule);
  if (a.unattended()) {
    d.line(d.t("模式: 集中管理（無人值守，本機不開 console）"));
    d.line(d.tf("Hub : %s（首次啟動時自動用專屬碼綁定）", a.hubURL));
  } else if (a.centralized) {
    d.line(d.t("模式: 集中管理（本機主控台保持開啟）"));
    d.line(d.tf("Hub : %s", a.hubURL));
    d.line(d.tf("綁定：請開啟 http://%s ，按「綁定個人帳號」完成綁定。", kListenAddr));
  } else {
    d.line(d.t("登入：這台主機沒有本機密碼。請開啟主控台，用 Quorvane Hub 帳號綁定它。"));
  }

  // 16. How to start.
  d.line(kRule);
  d.line(d.t("您可以透過以下指令啟動或註冊為服務："));
  d.line(fmt::format("  {}:  quorvane run -config \"{}\"", d.t("前台測試執行"), path));
  d.line(fmt::format("  {}:  quorvane service -config \"{}\" install", d.t("安裝常駐服務"), path));
  d.line(fmt::format("  {}:  quorvane service start", d.t("啟動背景服務")));
  d.line(fmt::format("  {}:  quorvane uninstall{}", d.t("完整移除"), d.t("（清除服務與防火牆規則，保留資料庫）")));
  d.line(kRule);
}

int runInit(Invocation& inv) {
  RunInit(inv.flags.reconfigure, inv.flags.defaults);
  return 0;
}

}  // namespace qv::quorvane
