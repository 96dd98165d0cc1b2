// The command table of quorvane and what every command is handed.
//
// Start-up (main): the command word, then the shared flags (flags.h), then
// the table entry for the word decides whether the configuration is loaded
// and which database handles are open before the command's own function
// runs. A command's function is the only thing a command adds: it lives in
// a file of its own and replaces the entry's nullptr ("not available in this
// build yet") in kCommands (commands.cc).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/quorvane/flags.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/store/store.h"
#include "internal/svcctl/svcctl.h"

namespace qv::quorvane {

// What a command works with. The handles are owned by the start-up, which
// closes them (the read-only pool first) when the command returns.
struct Invocation {
  std::string word;
  Flags flags;
  std::vector<std::string> args;  // positional arguments after the flags
  std::optional<config::Config> cfg;  // set when the entry loads it
  std::string dbPath;                 // set with cfg: [database] path or its default
  store::DB* db = nullptr;            // the main handle, when the entry opens one
  store::DB* ro = nullptr;            // the read-only pool of four (web, run, service)

  // Positional argument i, or "" when there are fewer.
  std::string arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
};

// A command's work; returns the exit status when it ends normally.
using Handler = int (*)(Invocation&);

// The database handles opened before a command's work.
enum class Handles {
  kNone,             // none, or the command opens its own
  kWritable,         // writable, creating and migrating, one connection
  kReadOnly,         // read-only, one connection
  kReading,          // read-only, one connection, on a database at this build's schema (store::OpenForReading)
  kWritableAndPool,  // writable, plus the read-only pool of four
  kPair,             // read-only with -status, else writable
  kSeed,             // kReading with -dry-run (and no -clear), else writable
  kService,          // none when the first argument is "status", else writable and the pool
};

struct Command {
  std::string_view word;
  bool loadConfig;
  Handles handles;
  Handler run;  // nullptr: not available in this build yet
  // Runs after the configuration is loaded and before any handle is opened
  // (the start-of-service recovery of `run`); may end the process.
  void (*beforeOpen)(Invocation&) = nullptr;
};

std::span<const Command> commands();
const Command* findCommand(std::string_view word);

// The usage text (43 lines, without the final line break).
std::string_view usageText();

// The whole start-up for the arguments after the program name; returns the
// exit status (or ends the process on a fatal report).
int Main(std::span<const std::string> argv);

// Writes one line through the logger and ends the process with status 1 at
// once; open handles are left to the operating system.
[[noreturn]] void fatal(std::string_view line);

// Writes one line to standard output without the date and ends the process
// with status 1 (the release-signing commands, whose output is plain text).
[[noreturn]] void failPlain(std::string_view line);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

// The commands of this build, one file each.
int runVersion(Invocation& inv);
int runInitDB(Invocation& inv);
int runDBCheck(Invocation& inv);
int runDBBackup(Invocation& inv);
int runQuery(Invocation& inv);
int runExec(Invocation& inv);
int runCollect(Invocation& inv);
int runAnalyze(Invocation& inv);
int runMaintenance(Invocation& inv);
int runNotifyTest(Invocation& inv);
// run: the database is recovered first (healDatabase, its beforeOpen step);
// then the service program until SIGINT or SIGTERM, stopped cleanly, status 0.
int runRun(Invocation& inv);

// The start-of-service recovery of the database at path from the candidates:
// logs and raises the outcome, records it and clears the damage marker, or
// ends the process with status 1 when recovery refuses or the database could
// not be checked (then without a damage warning). The Invocation form
// uses the package backup copies on the storage volumes.
void healDatabase(const std::string& path, std::span<const std::string> candidates);
void healDatabase(Invocation& inv);
int runSeed(Invocation& inv);
int runBlock(Invocation& inv);
int runUnblock(Invocation& inv);
int runSyncBlocker(Invocation& inv);
int runClearFirewall(Invocation& inv);
int runInit(Invocation& inv);              // init.cc
int runService(Invocation& inv);           // service.cc
int runPairCommand(Invocation& inv);       // pair.cc
int runUnpairCommand(Invocation& inv);     // pair.cc
int runUninstallCommand(Invocation& inv);  // uninstall.cc
int runBlockCheckCommand(Invocation& inv);  // blockcheck.cc
int runWeb(Invocation& inv);                // web.cc
int runGenKey(Invocation& inv);             // genkey.cc
int runSign(Invocation& inv);               // sign.cc
int runUpdateCommand(Invocation& inv);      // update.cc
int runUpdateSPKCommand(Invocation& inv);   // updatespk.cc
int runObservationsPush(Invocation& inv);   // supply.cc
int runGrimlistUpdate(Invocation& inv);     // grimlist.cc

// The threat feed's fetch function when this host is bound to a hub (an API
// key stored and the hub client configured, built with an empty version);
// else none and "this host is not paired with a hub".
std::pair<agent::SupplyFetch, std::string> supplySource(store::DB* db, const config::Config& cfg,
                                                        agent::Logger lg);

// The registration identity: this executable with "run", plus "-config" and
// the configuration path made absolute when one is given.
svcctl::Config agentSvcConfig(std::string_view configPath);

// One firewall sync pass (trigger "manual"); its error ends the process with
// "ERROR <what>: <cause>".
void syncOrFatal(Invocation& inv, std::string_view what);

}  // namespace qv::quorvane
