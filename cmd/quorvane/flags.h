// The one flag set that every command of quorvane parses. A command reads the
// flags it needs and ignores the rest; giving a flag that a command does not
// read is no error.
//
// Syntax: one or two leading dashes; a text or integer flag takes its value
// after "=" or as the next argument; a switch is set by its name alone and
// also takes "=true" or "=false". Parsing stops at the first argument that
// does not begin with a dash (a lone "-" included) or after a lone "--";
// everything from there on is positional.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::quorvane {

struct Flags {
  std::string config;
  bool reconfigure = false;
  bool defaults = false;
  bool allowDowngrade = false;
  bool log = false;
  bool forget = false;
  bool yes = false;
  int64_t days = 0;
  bool dryRun = false;
  int64_t maxFileMB = 0;
  bool clear = false;
  std::string uid;
  bool status = false;
  bool device = false;
  bool deb = false;
  bool revNewer = false;
  bool uninstall = false;
  std::string out;
};

struct FlagDef {
  std::string_view name;
  std::string_view help;
  std::variant<std::string Flags::*, int64_t Flags::*, bool Flags::*> field;
};

// Every flag, in the order the listing shows them.
std::span<const FlagDef> flagDefs();

struct ParsedFlags {
  enum Kind { kOK, kHelp, kError };
  Kind kind = kOK;
  std::string error;              // the parser's message for kError
  Flags flags;
  std::vector<std::string> args;  // the positional arguments
};

// Parses the arguments that follow the command word.
ParsedFlags parseFlags(std::span<const std::string> argv);

// "Usage of <set>:" and one entry per flag with its kind and help text.
std::string flagListing(std::string_view setName);

}  // namespace qv::quorvane
