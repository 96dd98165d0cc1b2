// The console language: which one a request gets, and the switch at /lang.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/webui/webui.h"

namespace qv::webui {

std::string Renderer::LangFor(const Request& r) const {
  if (auto s = SessionOf(r)) {
    if (std::string l = s->LangTag(); !l.empty()) return i18n::Normalize(l);
  }
  if (auto c = Cookie(r, "quorvane_lang"); c && !c->empty()) return i18n::Normalize(*c);
  if (Lang) return i18n::Normalize(Lang(r));
  return std::string(i18n::kEn);
}

void Renderer::redirectLang(Response& w, const Request& r, std::string_view next) const {
  if (!next.empty()) {
    saveSession(r);
    return Found(w, next);
  }
  Redirect(w, r, "/login");
}

// GET (the signed-out links) sets only the visitor's own cookie. POST with a
// session needs the session's token and also stores the choice in the session
// and, through the SaveLang hook, with the hub account.
void Renderer::LangHandler(const Request& r, Response& w) const {
  std::string to = QueryValue(r, "to");
  std::string next = SafeNextOf(QueryValue(r, "next"));
  if (r.method == "POST") {
    if (std::string f = Trimmed(FormValue(r, "to")); !f.empty()) to = f;
    if (std::string n = SafeNextOf(FormValue(r, "next")); !n.empty()) next = n;
    auto s = SessionOf(r);
    if (s && !ActionCheck(r)) return redirectLang(w, r, next);
    // What is stored and relayed is one of the two tags, never the raw text.
    Status saved = SaveLang ? SaveLang(r, i18n::Normalize(to)) : Status{};
    if (!saved) {
      log::Printf("WARNING: [console] could not store the language choice: {}", saved.error().message());
    } else if (s) {
      s->SetLang(i18n::Normalize(to));
    }
  }
  SetLangCookie(w, r, i18n::Normalize(to));
  redirectLang(w, r, next);
}

}  // namespace qv::webui
