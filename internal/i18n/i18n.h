// The message catalog. Every text meant for a person is written in Traditional
// Chinese where it is produced, and that text is its own key; the English
// catalog maps each key to its English text. Callers pick the reader's
// language; this package only turns a language tag and a key into the text to
// show. Keyed messages with arguments are translated first and then formatted
// (Tf), so an English text may take its arguments in another order with
// explicit indexes such as %[3]d.
//
// The catalog is built once, on first use or by Init(), and only read after
// that: T, Tf, Normalize and Supported are safe from any number of threads.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/printf.h"

namespace qv::i18n {

// The two language tags. Traditional Chinese needs no catalog.
inline constexpr std::string_view kZhHant = "zh-Hant";
inline constexpr std::string_view kEn = "en";

struct Language {
  std::string_view Tag;
  std::string_view Name;
};

// Builds the catalog. The program calls it first, before any command runs: a
// key defined twice writes the duplicate message and the key on standard
// error and ends the process with a non-zero status.
void Init();

// "zh-Hant" for any tag that begins "zh" once trimmed, with "_" read as "-"
// and lower-cased; "en" for every other tag, the empty one included.
std::string Normalize(std::string_view tag);

// The text to show for key in the language: the English entry when the
// language is English and the catalog holds a non-empty text for the key,
// otherwise the key itself. Keys are compared byte for byte.
std::string T(std::string_view lang, std::string_view key);

// T, then the result used as the format of args (verbs %s %d %v %q %.0f %%,
// with optional explicit indexes). With no arguments use T: Tf would still
// turn "%%" into "%".
template <typename... Args>
std::string Tf(std::string_view lang, std::string_view key, const Args&... args) {
  return Sprintf(T(lang, key), args...);
}

// The offered languages in the order the console lists them:
// ("zh-Hant", "繁體中文"), then ("en", "English").
std::span<const Language> Supported();

}  // namespace qv::i18n
