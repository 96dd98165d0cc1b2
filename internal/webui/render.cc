// The page renderer: common page data, the embedded templates (ctemplate with
// context-aware auto-escaping) and the layout.
#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/webui/webui.h"

namespace qv::webui {

// Turns a page name and its data into a complete HTML response. Render merges the common keys with
// the caller's data and passes the result to ExpandTemplate, which translates each template
// source, parses it into a cache made for that call, fills a dictionary tree and expands the
// layout. Translated texts enter the template source before parsing, so EscapeHTML also encodes
// braces; otherwise a brace in a message could be read as template syntax. Drawing a page takes
// the pending flash and error messages out of the session.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '{': out += "&#123;"; break;
      case '}': out += "&#125;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// Mirrors the PageData tree into ctemplate dictionaries by recursion: two rows under "Nav" become
// two Nav section dictionaries, each filled from its own row. A key that was never set shows
// neither its IF_ nor its NOT_ section, so a template that relies on NOT_ needs the key set to "".
void fillDict(ctemplate::TemplateDictionary* d, const PageData& p) {
  for (const auto& [k, v] : p.text) {
    d->SetValue(k, v);
    d->ShowSection(v.empty() ? "NOT_" + k : "IF_" + k);
  }
  for (const auto& [k, rows] : p.lists) {
    for (const auto& row : rows) fillDict(d->AddSectionDictionary(k), row);
    if (rows.empty()) d->ShowSection("NOT_" + k);
  }
  for (const auto& [k, inc] : p.includes) {
    auto* sub = d->AddIncludeDictionary(k);
    sub->SetFilename(inc.first);
    fillDict(sub, inc.second);
  }
}

// The framework's templates, by bare file name.
const FileTree& ownTemplates() {
  // Built once, on first use. Cutting the 10 characters of "templates/" turns
  // "templates/layout.html" into "layout.html", the form in which templates are looked up and
  // included.
  static const FileTree tree = [] {
    FileTree t;
    for (const auto& [name, bytes] : EmbeddedFiles()) {
      if (HasPrefix(name, "templates/")) t.emplace(name.substr(10), bytes);
    }
    return t;
  }();
  return tree;
}

std::string messageText(std::string_view lang, const std::string& key, const std::vector<FmtArg>& args) {
  if (key.empty()) return "";
  // Without arguments the text bypasses Sprintf, so a percent sign in it is not taken for a format
  // directive.
  if (args.empty()) return i18n::T(lang, key);
  return Sprintf(i18n::T(lang, key), std::span<const FmtArg>(args));
}

}  // namespace

// Copies the source and swaps each marker for its text. In <b>{{t "Save"}}</b> the marker starts
// at 3, the key runs from 8 to 12, and copying resumes at 15. Only this exact spelling, with one
// space, is recognised; an unclosed marker ends the loop and is copied unchanged with the rest.
std::string TranslateMarkers(std::string_view src, std::string_view lang) {
  static constexpr std::string_view open = "{{t \"";
  std::string out;
  out.reserve(src.size());
  size_t pos = 0;
  while (true) {
    size_t at = src.find(open, pos);
    if (at == std::string_view::npos) break;
    size_t end = src.find("\"}}", at + open.size());
    if (end == std::string_view::npos) break;
    out.append(src.substr(pos, at - pos));
    out += EscapeHTML(i18n::T(lang, src.substr(at + open.size(), end - at - open.size())));
    pos = end + 3;
  }
  out.append(src.substr(pos));
  return out;
}

std::string ScriptJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\'') {
      out += "\\u0027";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> ExpandTemplate(std::span<const FileTree* const> trees, std::string_view name,
                                   std::string_view page, const PageData& data, std::string_view lang) {
  // The cache is keyed by file name while the parsed text depends on lang, so sharing one between
  // calls could serve a page in another call's language.
  ctemplate::TemplateCache cache;
  auto load = [&](const std::string& file, std::string_view src) -> Status {
    const std::string text = TranslateMarkers(src, lang);
    if (!cache.StringToTemplateCache(file, text, ctemplate::STRIP_BLANK_LINES)) return Failf("parse {}", file);
    return {};
  };
  std::vector<const FileTree*> all{&ownTemplates()};
  all.insert(all.end(), trees.begin(), trees.end());
  // An empty page name means there is no second template to require, so it counts as found from
  // the start.
  bool found = false, pageFound = page.empty();
  for (const FileTree* t : all) {
    for (const auto& [file, src] : *t) {
      const bool partial = HasPrefix(file, "_") && file.ends_with(".html");
      if (file == name) found = true;
      if (file == page) pageFound = true;
      // For page "ips.html" this loads "_langbar.html" but skips "users.html", so an unrelated
      // page that fails to parse cannot break this one.
      if (!partial && file != name && file != page) continue;
      if (auto st = load(file, src); !st) return std::unexpected(st.error());
    }
  }
  if (!found) return Failf("parse {}: no such template", name);
  if (!pageFound) return Failf("parse {}: no such template", page);
  // ExpandNoLoad requires a frozen cache and loads nothing itself, so every template that can be
  // included must have been parsed above.
  cache.Freeze();
  ctemplate::TemplateDictionary dict("page");
  fillDict(&dict, data);
  std::string out;
  if (!cache.ExpandNoLoad(std::string(name), ctemplate::STRIP_BLANK_LINES, &dict, nullptr, &out)) {
    return Failf("expand {}", name);
  }
  return out;
}

void Renderer::Render(Response& w, const Request& r, std::string_view name, std::string_view title,
                      PageData data) const {
  SessionPtr s = SessionOf(r);
  const std::string lang = LangFor(r);
  // Saves the session on every return path, after the messages below have been taken out of it.
  struct saveOnExit {
    const Renderer* self;
    const Request& r;
    ~saveOnExit() { self->saveSession(r); }
  } saver{this, r};

  PageData page;
  page.Set("Lang", lang);
  page.Set("Title", i18n::T(lang, title) + " · " + Brand);
  page.Set("RoleLabel", RoleLabel).Set("Theme", Theme).Set("Brand", Brand);
  page.Set("HomeHref", URL(HomePath));
  auto& nav = page.lists["Nav"];
  for (const auto& n : Nav) {
    PageData row;
    row.Set("Href", URL(n.Href)).Set("Label", i18n::T(lang, n.Label));
    nav.push_back(std::move(row));
  }
  // Defaults for a request without a session; they make the NOT_ sections of these keys appear.
  page.Set("Username", "").Set("CSRFToken", "").Set("Flash", "").Set("Error", "");
  if (s) {
    page.Set("Username", s->Username).Set("CSRFToken", s->CSRFToken);
    // Reading and clearing happen under one lock, so two parallel requests cannot both show the
    // same message. The lock ends with this block, before the session is saved.
    std::lock_guard lock(s->mu);
    page.Set("Flash", messageText(lang, s->FlashID, s->FlashArgs));
    page.Set("Error", messageText(lang, s->ErrorID, s->ErrorArgs));
    s->FlashID.clear();
    s->FlashArgs.clear();
    s->ErrorID.clear();
    s->ErrorArgs.clear();
  }
  page.Set("Version", Version).Set("BuildRev", BuildRev);
  auto& langs = page.lists["Languages"];
  for (const auto& l : i18n::Supported()) {
    PageData row;
    row.Set("Tag", std::string(l.Tag)).Set("Name", std::string(l.Name)).Flag("Current", l.Tag == lang);
    row.Set("Href", Base + "/lang?" + EncodeQuery({{"to", std::string(l.Tag)}, {"next", RequestURI(r)}}));
    langs.push_back(std::move(row));
  }
  page.Set("LangHref", Base + "/lang");
  page.Set("LangNext", RequestURI(r));
  page.Set("ReturnHref", URL("/sysupdate"));
  page.Set("LogoutHref", URL("/logout"));
  page.Set("LogoHref", URL("/assets/logo.svg")).Set("FaviconHref", URL("/assets/favicon.ico"));
  page.Set("TouchIconHref", URL("/assets/apple-touch-icon.png")).Set("CSSHref", URL("/assets/app.css"));
  page.Set("ToolWarning", "").Set("UpdateWarning", "").Set("UpdateBlocked", "");

  // The caller's entries replace common ones of the same name, lists as a whole. The update
  // overlay, language bar and content keys are set afterwards and cannot be overridden this way.
  for (auto& [k, v] : data.text) page.text[k] = std::move(v);
  for (auto& [k, v] : data.lists) page.lists[k] = std::move(v);
  for (auto& [k, v] : data.includes) page.includes[k] = std::move(v);

  const std::string overlay = UpdateOverlay ? UpdateOverlay() : std::string();
  page.Set("UpdateOverlay", overlay.empty() ? std::string() : i18n::T(lang, overlay));
  page.Set("UpdateProbeHref", overlay.empty() || !UpdateProbeHref ? std::string() : UpdateProbeHref());
  if (Pages.count("_langbar.html")) page.includes["LANGBAR"] = {"_langbar.html", page};
  // An included template does not inherit the parent's dictionary values, so it gets its own copy
  // of page. The copy is taken here: a key set later would reach the layout but not the content.
  page.includes["CONTENT"] = {std::string(name) + ".html", page};

  const FileTree* trees[] = {&Pages};
  auto html = ExpandTemplate(trees, "layout.html", std::string(name) + ".html", page, lang);
  if (!html) {
    log::Printf("ERROR: template parse {}: {}", name, html.error().message());
    w.status = 500;
    w.set_content(fmt::format("Template parse error: {}\n", html.error().message()), "text/plain; charset=utf-8");
    return;
  }
  w.status = 200;
  w.set_content(std::move(*html), "text/html; charset=utf-8");
}

}  // namespace qv::webui
