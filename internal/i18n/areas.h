// Package-private: the English catalog's areas and how they are merged.
//
// Each area is one source file en_<area>.cc holding fixed key -> text pairs.
// To add texts, append pairs to the area they belong to; a new area is a new
// file plus one line in englishAreas() (i18n.cc), where the merge order lives.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"

namespace qv::i18n {

// One catalog pair: the Traditional Chinese key and its English text.
struct Entry {
  std::string_view Key;
  std::string_view Text;
};

// A named group of pairs. Entries point at static text; an Area does not own it.
struct Area {
  std::string_view Name;
  std::span<const Entry> Entries;
};

struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The English message map: key -> English text (owns its strings).
using Messages = std::unordered_map<std::string, std::string, textHash, std::equal_to<>>;

// The message written before the key when an area defines a key already present.
std::string_view duplicateMessage(std::string_view area);

// Merges the areas in order into one map, the first area being the base. The
// first key met twice, within one area or across areas, gives an error whose
// text is duplicateMessage(area) followed by the key.
Result<Messages> mergeAreas(std::span<const Area> areas);

// mergeAreas, but a duplicate ends the process: the error text on standard
// error and exit status 1. Used at start-up.
Messages mergeOrExit(std::span<const Area> areas);

// True when text reads the same arguments with the same verbs as key, taking
// explicit indexes into account ("%[2]s %[1]d" matches "%d %s").
bool sameArguments(std::string_view key, std::string_view text);

// T over the given English map.
std::string translate(const Messages& english, std::string_view lang, std::string_view key);

// The areas of the English catalog in merge order.
std::span<const Area> englishAreas();

// One function per area, defined in en_<area>.cc.
std::span<const Entry> enBase();
std::span<const Entry> enBinding();
std::span<const Entry> enBlockpages();
std::span<const Entry> enBlocker();
std::span<const Entry> enCli();
std::span<const Entry> enCollector();
std::span<const Entry> enConsole();
std::span<const Entry> enDaemon();
std::span<const Entry> enDashboard();
std::span<const Entry> enDbheal();
std::span<const Entry> enGrimlist();
std::span<const Entry> enHandlers();
std::span<const Entry> enHubconsole();
std::span<const Entry> enInstaller();
std::span<const Entry> enNames();
std::span<const Entry> enNotifylog();
std::span<const Entry> enPackage();
std::span<const Entry> enResource();
std::span<const Entry> enRulespages();
std::span<const Entry> enUpdates();
std::span<const Entry> enSeedpages();
std::span<const Entry> enUpdatepages();
std::span<const Entry> enRuntime();
std::span<const Entry> enTemplates();
std::span<const Entry> enWeblog();

}  // namespace qv::i18n
