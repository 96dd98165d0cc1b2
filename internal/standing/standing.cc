/*
 * Keeps one warning per slot in a map behind a mutex. Set raises, replaces or clears a slot, and
 * All copies out what is raised by walking kSlotOrder instead of the map. Join takes no lock, as
 * it works on the caller's copies.
 */
#include "internal/standing/standing.h"

#include <map>
#include <mutex>

namespace qv::standing {

namespace {

// Position here is the reporting order; the map alone would sort by name and put "backend" before
// "database_damaged".
constexpr std::string_view kSlotOrder[] = {
    kDatabaseDamaged,
    kPassStalled,
    kPackageEmergency,
    kCollectingOff,
    kLogUnreadable,
    kWeblogProxied,
    kWeblogProxiedAdvice,
    kBackend,
    kSyncFailed,
    kDegraded,
    kPublicIPUnknown,
    kWhitelistFrag,
};

// std::less<> lets a string_view look up a slot without building a std::string.
struct Table {
  std::mutex mu;
  std::map<std::string, Warning, std::less<>> slots;  // guarded by mu
  std::vector<std::string> knownIDs;                  // guarded by mu
};

// Built on the first call, so start-up code in other files can use it too.
Table& table() {
  static Table t;
  return t;
}

}  // namespace

std::span<const std::string_view> SlotOrder() { return kSlotOrder; }

void Set(std::string_view slot, std::string_view id, std::vector<FmtArg> args) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (id.empty()) {
    if (auto it = t.slots.find(slot); it != t.slots.end()) t.slots.erase(it);
    return;
  }
  t.slots.insert_or_assign(std::string(slot), Warning{std::string(id), std::move(args)});
}

std::vector<Warning> All() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::vector<Warning> out;
  for (std::string_view slot : kSlotOrder) {
    auto it = t.slots.find(slot);
    if (it != t.slots.end() && !it->second.ID.empty()) out.push_back(it->second);
  }
  return out;
}

void RegisterIDs(std::span<const std::string_view> ids) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.knownIDs.insert(t.knownIDs.end(), ids.begin(), ids.end());
}

std::string Join(std::span<const Warning> warnings, const Translator& translate) {
  std::string out;
  for (size_t i = 0; i < warnings.size(); ++i) {
    const Warning& w = warnings[i];
    std::string text = translate ? translate(w.ID) : w.ID;
    if (!w.Args.empty()) text = Sprintf(text, std::span<const FmtArg>(w.Args));
    // The blank depends on position, not on the text: an empty first text still leaves a leading
    // blank.
    if (i > 0) out += ' ';
    out += text;
  }
  return out;
}

}  // namespace qv::standing
