// The embedded assets, served from memory.
#include <map>
#include <vector>

#include "internal/base/strings.h"
#include "internal/webui/webui.h"

namespace qv::webui {

const std::map<std::string_view, std::string_view>& embeddedFiles();  // generated

namespace {

std::string_view contentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".html", "text/html; charset=utf-8"},
  };
  for (const auto& [ext, type] : types) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

const FileTree& EmbeddedFiles() {
  static const FileTree tree = [] {
    FileTree t;
    for (const auto& [k, v] : embeddedFiles()) t.emplace(std::string(k), v);
    return t;
  }();
  return tree;
}

namespace {

// The names directly inside folder (which ends in "/") of the tree: files,
// and sub-folders with a trailing "/".
std::vector<std::string> listing(const FileTree& files, const std::string& folder) {
  std::vector<std::string> out;
  for (auto it = files.lower_bound(folder); it != files.end() && HasPrefix(it->first, folder); ++it) {
    std::string rest = it->first.substr(folder.size());
    if (size_t slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash + 1);
    if (out.empty() || out.back() != rest) out.push_back(rest);
  }
  return out;
}

}  // namespace

// The router has cleaned the path (no "." or ".." elements remain), and only
// names of the compiled-in tree can be answered: nothing outside it exists
// here. Byte ranges are answered by the HTTP server from the content. A
// folder gets a plain listing of what it holds.
void Renderer::ServeAsset(const Request& r, Response& w) const {
  const std::string prefix = Base + "/assets/";
  if (!HasPrefix(r.path, prefix)) return NotFound(w);
  const std::string name = "assets/" + r.path.substr(prefix.size());
  const auto& files = EmbeddedFiles();
  if (name.ends_with("/")) {
    auto names = listing(files, name);
    if (names.empty()) return NotFound(w);
    std::string html = "<pre>\n";
    for (const auto& n : names) html += "<a href=\"" + EscapeHTML(n) + "\">" + EscapeHTML(n) + "</a>\n";
    html += "</pre>\n";
    return w.set_content(html, "text/html; charset=utf-8");
  }
  auto it = files.find(name);
  if (it == files.end()) {
    if (!listing(files, name + "/").empty()) {
      w.status = 301;
      return SetLocation(w, r.path + "/");
    }
    return NotFound(w);
  }
  // The status is left to the server: 200, or 206 for a byte range.
  w.set_content(std::string(it->second), std::string(contentType(name)));
}

}  // namespace qv::webui
