// The scan-directory page: the built-in directory and the operator's own.
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

constexpr std::string_view kSetting = "collector.scan_dirs";

}  // namespace

// The second member decides the outcome: when it is empty, the first is the list to store, which
// is itself empty if the text held no entries. "/a/b\n/c:*.log" becomes "/a/b, /c:*.log".
std::pair<std::string, std::string> NormaliseScanDirs(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ',');
  std::string out;
  for (const auto& raw : Split(flat, ",")) {
    const std::string piece = Trimmed(raw);
    if (piece.empty()) continue;
    std::string dir = piece;
    std::string pattern;
    const size_t colon = piece.rfind(':');
    // The last colon splits path from pattern, so "/srv/log:*.txt", with its colon at index 8,
    // gives "/srv/log" and "*.txt". A colon at index 0 or 1 leaves no directory name before it and
    // stays part of the path.
    if (colon != std::string::npos && colon >= 2) {
      dir = Trimmed(std::string_view(piece).substr(0, colon));
      pattern = Trimmed(std::string_view(piece).substr(colon + 1));
    }
    // The first entry that is not absolute ends the run and is returned whole, pattern included;
    // the list built so far is dropped, so a partial list is never saved.
    if (dir.empty() || dir.front() != '/') return {"", piece};
    std::string entry = CleanPath(dir);  // lexical, "/" the only separator
    if (!pattern.empty()) entry += ":" + pattern;
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return {out, ""};
}

void HandlerContext::ScanDirs(const Request& r, Response& w) const {
  PageData d;
  d.Set("Value", setting(kSetting));
  d.Set("Builtin", "/var/log");
  d.Set("SaveHref", ui.URL("/scandirs_save"));
  render(w, r, "scandirs", i18n::T(ui.LangFor(r), "掃描目錄"), std::move(d));
}

void HandlerContext::ScanDirsSave(const Request& r, Response& w) const {
  auto s = ui.SessionOf(r);
  if (!ui.ActionCheck(r)) {
    if (s) s->Fail("請求已過期，請重試");
    return ui.Redirect(w, r, "/scandirs");
  }
  auto [value, bad] = NormaliseScanDirs(webui::FormValue(r, "scan_dirs"));
  if (!bad.empty()) {
    s->Fail("目錄必須是絕對路徑：%v", {bad});
  } else if (auto st = config::SaveSetting(*db, kSetting, value); !st) {
    s->Fail("儲存失敗：%v", {st.error()});
  } else {
    s->Flash("已儲存，下一輪掃描生效");
  }
  ui.Redirect(w, r, "/scandirs");
}

}  // namespace qv::web
