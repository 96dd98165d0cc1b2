#include "internal/i18n/i18n.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/i18n/areas.h"

namespace qv::i18n {

namespace {

constexpr Language kSupported[] = {
    {kZhHant, "繁體中文"},
    {kEn, "English"},
};

// The English message map, built on first use. Only English has a catalog.
const Messages& english() {
  static const Messages messages = mergeOrExit(englishAreas());
  return messages;
}

// (argument number, verb) for every verb of a format, sorted and unique. A
// verb without an index reads the argument after the previous verb's, as the
// formatter does; a malformed index counts as argument -1. A percent sign
// before a character outside ASCII ("0%）" ending a sentence) takes no
// argument.
std::vector<std::pair<int, char>> argumentVerbs(std::string_view format) {
  std::vector<std::pair<int, char>> out;
  int next = 0;
  for (const std::string& v : FormatVerbs(format)) {
    if (static_cast<unsigned char>(v.back()) >= 0x80) continue;
    if (v.front() == '[') {
      size_t close = v.find(']');
      int n = 0;
      auto [ptr, ec] = std::from_chars(v.data() + 1, v.data() + close, n);
      next = (ec == std::errc() && ptr == v.data() + close && n >= 1) ? n - 1 : -1;
    }
    out.emplace_back(next, v.back());
    if (next >= 0) ++next;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::span<const Area> englishAreas() {
  static const Area areas[] = {
      {"en", enBase()},
      {"en_binding", enBinding()},
      {"en_blockpages", enBlockpages()},
      {"en_blocker", enBlocker()},
      {"en_cli", enCli()},
      {"en_collector", enCollector()},
      {"en_console", enConsole()},
      {"en_daemon", enDaemon()},
      {"en_dbheal", enDbheal()},
      {"en_grimlist", enGrimlist()},
      {"en_handlers", enHandlers()},
      {"en_hubconsole", enHubconsole()},
      {"en_installer", enInstaller()},
      {"en_names", enNames()},
      {"en_notifylog", enNotifylog()},
      {"en_package", enPackage()},
      {"en_resource", enResource()},
      {"en_rulespages", enRulespages()},
      {"en_seedpages", enSeedpages()},
      {"en_updatepages", enUpdatepages()},
      {"en_runtime", enRuntime()},
      {"en_templates", enTemplates()},
      {"en_weblog", enWeblog()},
      {"en_dashboard", enDashboard()},
      {"en_updates", enUpdates()},
  };
  return areas;
}

std::string_view duplicateMessage(std::string_view area) {
  if (area == "en_grimlist") return "i18n: duplicate message id: ";
  if (area == "en_handlers") return "i18n: duplicate message id in en_handlers: ";
  if (area == "en_templates") return "i18n: duplicate message id in en_templates: ";
  return "i18n: duplicate English entry for ";
}

Result<Messages> mergeAreas(std::span<const Area> areas) {
  Messages merged;
  for (const Area& area : areas) {
    for (const Entry& e : area.Entries) {
      if (!merged.emplace(std::string(e.Key), std::string(e.Text)).second) {
        return Fail(std::string(duplicateMessage(area.Name)) + std::string(e.Key));
      }
    }
  }
  return merged;
}

Messages mergeOrExit(std::span<const Area> areas) {
  Result<Messages> merged = mergeAreas(areas);
  if (!merged) {
    std::fprintf(stderr, "%s\n", merged.error().message().c_str());
    std::fflush(nullptr);
    // At once: no command has run, and nothing else is worth cleaning up.
    std::_Exit(1);
  }
  return std::move(*merged);
}

bool sameArguments(std::string_view key, std::string_view text) {
  return argumentVerbs(key) == argumentVerbs(text);
}

void Init() { english(); }

std::string Normalize(std::string_view tag) {
  std::string t(TrimSpace(tag));
  std::replace(t.begin(), t.end(), '_', '-');
  t = ToLower(t);
  return std::string(HasPrefix(t, "zh") ? kZhHant : kEn);
}

std::string translate(const Messages& english, std::string_view lang, std::string_view key) {
  if (Normalize(lang) == kEn) {
    auto it = english.find(key);
    if (it != english.end() && !it->second.empty()) return it->second;
  }
  return std::string(key);
}

std::string T(std::string_view lang, std::string_view key) { return translate(english(), lang, key); }

std::span<const Language> Supported() { return kSupported; }

}  // namespace qv::i18n
