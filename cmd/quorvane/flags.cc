/*
 * Turns the words after a command into typed settings and leftover arguments, and prints the list
 * of flags. One constant table drives both jobs: the parser looks a name up there, and the type of
 * the member pointer it finds decides how the value is read and where it is stored. The parser
 * walks the words once from left to right; the first error or help request ends the walk, and
 * otherwise the unread rest becomes the positional arguments.
 */
#include "cmd/quorvane/flags.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace qv::quorvane {

namespace {

// The member pointer's type alone makes a flag a text, integer or switch, here and in the listing.
// A new flag needs a field in Flags and a row here; names must be unique because the lookup
// returns the first match.
const FlagDef kFlags[] = {
    {"config", "path to quorvane.ini", &Flags::config},
    {"reconfigure", "reconfigure existing settings", &Flags::reconfigure},
    {"defaults", "init: non-interactive install with default paths (for package installers)", &Flags::defaults},
    {"allow-downgrade", "update: install a version that is older than, or not comparable with, the running one",
     &Flags::allowDowngrade},
    {"log", "update-spk: print the last upgrade's log and exit", &Flags::log},
    {"forget", "pair: forget the hub locally", &Flags::forget},
    {"yes", "exec: confirm writing directly to the database", &Flags::yes},
    {"days", "seed: how many days of history to scan (default 30)", &Flags::days},
    {"dry-run", "seed: report what would be blocked without writing anything", &Flags::dryRun},
    {"max-file-mb", "seed: per-file size limit in MB (default 512)", &Flags::maxFileMB},
    {"clear", "seed: remove every block the install scan created", &Flags::clear},
    {"uid", "pair: name for this host on the hub (default: hostname)", &Flags::uid},
    {"status", "pair: show the current hub connection and exit", &Flags::status},
    {"device", "pair: show a device code to approve in the hub console (for hosts with no browser)", &Flags::device},
    {"deb", "version: print the packaging version (NNNN.0.YYYYMMDD) instead of the native one", &Flags::deb},
    {"rev-newer", "version: compare two build revisions -- exit 0 when the first ranks above the second, 1 otherwise",
     &Flags::revNewer},
    {"uninstall", "unpair: the software is being removed: tell the hub and forget the binding", &Flags::uninstall},
    {"out", "db-backup: where to write the single-file copy", &Flags::out},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Letter case is ignored, so "TRUE" passes, but "yes" is refused. The output is written only on
// success.
bool parseSwitch(std::string_view v, bool& out) {
  std::string s = AsciiLower(v);
  if (s == "true" || s == "t" || s == "1") {
    out = true;
    return true;
  }
  if (s == "false" || s == "f" || s == "0") {
    out = false;
    return true;
  }
  return false;
}

// A decimal integer with an optional sign.
bool parseInt(std::string_view v, int64_t& out) {
  std::string_view digits = v;
  // std::from_chars reads a minus sign but not a plus, so the plus is removed first. A digit must
  // then follow, or "+-1" would be read as -1.
  bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && (digits[0] < '0' || digits[0] > '9'))) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Both tests are needed: "7x" parses as 7 but stops before the end, and a number beyond 64 bits
  // reports an error code.
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::span<const FlagDef> flagDefs() { return kFlags; }

ParsedFlags parseFlags(std::span<const std::string> argv) {
  ParsedFlags r;
  // Returns a copy of the result, including the flags stored before the failing word.
  auto fail = [&r](std::string msg) {
    r.kind = ParsedFlags::kError;
    r.error = std::move(msg);
    return r;
  };
  size_t i = 0;
  while (i < argv.size()) {
    std::string_view s = argv[i];
    // An empty word or a lone "-" is too short to be a flag and stays unread, so it becomes the
    // first positional argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // At most two dashes were removed, so "---yes" still has one in front and "-=x" has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", s));
    ++i;

    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "--config=/a=b" gives "/a=b". hasValue tells an empty value,
    // as in "-config=", from a missing one.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (!def) {
      // Reached only for names the table lacks. Words after the help flag are not looked at.
      if (name == "h" || name == "help") {
        r.kind = ParsedFlags::kHelp;
        return r;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    // A switch never takes the next word: "-yes false" sets it to true and leaves "false" as a
    // positional argument that ends the flags.
    if (auto* sw = std::get_if<bool Flags::*>(&def->field)) {
      bool v = true;
      if (hasValue && !parseSwitch(value, v)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      r.flags.*(*sw) = v;
      continue;
    }
    // The next word is taken whatever it begins with, which lets "-days -3" work. A flag given
    // twice keeps its last value.
    if (!hasValue) {
      if (i >= argv.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = argv[i++];
    }
    if (auto* text = std::get_if<std::string Flags::*>(&def->field)) {
      r.flags.*(*text) = std::string(value);
    } else {
      int64_t n = 0;
      if (!parseInt(value, n)) {
        return fail(fmt::format("invalid value {} for flag -{}: parse error", Quote(value), name));
      }
      r.flags.*std::get<int64_t Flags::*>(def->field) = n;
    }
  }
  r.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return r;
}

std::string flagListing(std::string_view setName) {
  std::string out = fmt::format("Usage of {}:\n", setName);
  for (const auto& f : kFlags) {
    // Stays empty for a switch, whose name is then followed directly by the line break.
    std::string_view kind;
    if (std::holds_alternative<std::string Flags::*>(f.field)) kind = " string";
    if (std::holds_alternative<int64_t Flags::*>(f.field)) kind = " int";
    out += fmt::format("  -{}{}\n        {}\n", f.name, kind, f.help);
  }
  return out;
}

}  // namespace qv::quorvane
