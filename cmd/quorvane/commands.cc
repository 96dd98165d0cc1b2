/*
 * Turns the command line into one call of a command function and returns its exit status. Main
 * parses the flags, looks the word up in kCommands, and lets that row decide whether the
 * configuration is loaded and which database handles are opened. An Invocation carries the flags,
 * arguments, configuration and handles to the command; Main keeps ownership of the handles and
 * closes them afterwards. Failures that leave nothing to do end the process directly instead of
 * returning through Main.
 */
#include "cmd/quorvane/commands.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/quorvane/update.h"
#include "internal/base/log.h"

namespace qv::quorvane {

namespace {

// Kept by hand and separate from kCommands, so a new command has to be added in both places. The
// text has no final newline; writeUsage adds it.
constexpr std::string_view kUsage =
    "usage: quorvane <command> [-config path] [--reconfigure]\n"
    "\n"
    "commands:\n"
    "  init           run interactive installer (use --reconfigure to update config without resetting db)\n"
    "  pair           bind this host to a Quorvane Hub account by showing a code\n"
    "                 to approve in a browser. There is no -host flag and no code\n"
    "                 argument: there is one hub, and the code is shown by this\n"
    "                 host, not typed into it.\n"
    "                 -status shows the current binding, -forget clears it locally\n"
    "  collect        run one incremental log collection pass\n"
    "  seed           scan existing historical logs (including compressed\n"
    "                 rotations) and build an initial blocklist. -dry-run to\n"
    "                 preview, -days N to widen the window (default 30),\n"
    "                 -clear to undo every block the scan created\n"
    "  analyze        run collection, detection, aggregation, classification, and firewall sync\n"
    "  maintenance    run daily database aggregation, block expiration, log purging, and firewall sync\n"
    "  web            start the HTTP web console server\n"
    "  run            start Quorvane daemon background tasks and HTTP console\n"
    "  service <act>  manage OS system service (act: install/uninstall/start/stop/status)\n"
    "  uninstall      remove service registration and ALL firewall rules (keeps database/config)\n"
    "  update         self-update from the configured [update] url (verify, swap, restart, rollback)\n"
    "  update-spk     update a Synology package install (-log prints the last upgrade's log)\n"
    "                 only installs a strictly newer version; -allow-downgrade overrides\n"
    "  grimlist-update  fetch and apply the threat address database from the hub\n"
    "                 (separate from the fleet blocklist, which is the live aggregate)\n"
    "  observations-push  push this host's address summaries to the hub now, instead of\n"
    "                 waiting for the daily schedule (paired hosts only)\n"
    "  genkey         generate an Ed25519 release-signing keypair (dev/release tooling)\n"
    "  block <ip> [d] manually block an IP (optional: block for d days)\n"
    "  unblock <ip>   manually unblock an IP\n"
    "  sync-blocker   synchronize the firewall blocker with current active blocklist\n"
    "  notify-test    send a test message through the configured [notify] channels\n"
    "  initdb         create/upgrade the database and exit\n"
    "  blockcheck [ip]  compare the database blocklist against what the firewall\n"
    "                 is actually enforcing; with an IP, report just that one\n"
    "  db-check       report whether the database is intact and still ours (exit 1 when not)\n"
    "  db-backup -out <path>  write ONE consistent copy of the database (never a file\n"
    "                 copy: a .db paired with somebody else's -wal is how databases die)\n"
    "  query <sql>    run a read-only SQL query (never writes, never migrates)\n"
    "  exec <sql>     run a write statement, needs -yes. Use this instead of the\n"
    "                 system sqlite3 CLI: the schema's timestamp defaults call\n"
    "                 qv_now(), which only exists inside this binary\n"
    "  version        print version";

// Every accepted command word. `unpair`, `sign` and `clear-firewall` are
// accepted but not listed in the usage text.
const Command kCommands[] = {
    {"init", false, Handles::kNone, runInit},
    {"pair", true, Handles::kPair, runPairCommand},
    {"unpair", true, Handles::kNone, runUnpairCommand},
    {"collect", true, Handles::kWritable, runCollect},
    {"seed", true, Handles::kSeed, runSeed},
    {"analyze", true, Handles::kWritable, runAnalyze},
    {"maintenance", true, Handles::kWritable, runMaintenance},
    {"web", true, Handles::kWritableAndPool, runWeb},
    {"run", true, Handles::kWritableAndPool, runRun, healDatabase},
    {"service", true, Handles::kService, runService},
    {"uninstall", true, Handles::kNone, runUninstallCommand},
    {"clear-firewall", true, Handles::kNone, runClearFirewall},
    {"update", true, Handles::kNone, runUpdateCommand},
    {"update-spk", true, Handles::kNone, runUpdateSPKCommand},
    {"grimlist-update", true, Handles::kNone, runGrimlistUpdate},  // opens its own writable handle
    {"observations-push", true, Handles::kNone, runObservationsPush},  // opens its own writable handle
    {"genkey", false, Handles::kNone, runGenKey},
    {"sign", false, Handles::kNone, runSign},
    {"block", true, Handles::kWritable, runBlock},
    {"unblock", true, Handles::kWritable, runUnblock},
    {"sync-blocker", true, Handles::kWritable, runSyncBlocker},
    {"notify-test", true, Handles::kNone, runNotifyTest},  // the database only through its notifier
    {"initdb", true, Handles::kWritable, runInitDB},
    {"blockcheck", true, Handles::kReading, runBlockCheckCommand},
    {"db-check", true, Handles::kNone, runDBCheck},
    {"db-backup", true, Handles::kNone, runDBBackup},  // opens its own read-only handle
    {"query", true, Handles::kReadOnly, runQuery},
    {"exec", true, Handles::kWritable, runExec},
    {"version", false, Handles::kNone, runVersion},
};

// Writes by length because a string_view need not end in a null byte.
void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void writeUsage() {
  std::string text(kUsage);
  text.push_back('\n');
  writeStderr(text);
}

}  // namespace

// The table is static, so the span, and the pointers findCommand returns, stay valid for the whole
// run.
std::span<const Command> commands() { return kCommands; }

// An exact, case-sensitive match; null when the word is unknown, which Main answers with the usage
// text.
const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

std::string_view usageText() { return kUsage; }

// Prints the bare line on stdout, without going through the log, and exits with 1. std::_Exit runs
// no destructors or exit handlers and need not flush the streams, so both are flushed by hand
// first.
void failPlain(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// The same immediate exit, but the line goes through the log. Objects still alive in the callers,
// such as open database handles, are not destroyed.
void fatal(std::string_view line) {
  log::Line(line);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// argv starts with the command word, without the program name. Usage errors return 2 and a request
// for help returns 0; otherwise the result is whatever the command returns.
int Main(std::span<const std::string> argv) {
  if (argv.empty()) {
    writeUsage();
    return 2;
  }
  const std::string& word = argv[0];

  // The flags are parsed before the word is looked up, so "-h" after any
  // word prints the listing and nothing else happens.
  ParsedFlags parsed = parseFlags(argv.subspan(1));
  if (parsed.kind == ParsedFlags::kHelp) {
    writeStderr(flagListing(word));
    return 0;
  }
  if (parsed.kind == ParsedFlags::kError) {
    writeStderr(parsed.error + "\n" + flagListing(word));
    return 2;
  }

  const Command* cmd = findCommand(word);
  if (!cmd) {
    writeUsage();
    return 2;
  }
  // A row may name a word without a function behind it. This stops before the configuration or the
  // database is touched.
  if (!cmd->run) fatalf("ERROR {}: not available in this build yet", word);

  Invocation inv;
  inv.word = word;
  inv.flags = std::move(parsed.flags);
  inv.args = std::move(parsed.args);

  // Rows that skip this leave inv.cfg and inv.dbPath empty. They all use Handles::kNone; a row
  // that opens the database here must also load the configuration, or there is no path to open.
  if (cmd->loadConfig) {
    auto cfg = config::LoadNamed(inv.flags.config, config::kFileName);
    // The next line dereferences the result, so this relies on fatalf not returning.
    if (!cfg) fatalf("ERROR {}", cfg.error());
    inv.cfg = std::move(*cfg);
    inv.dbPath = config::AgentDBPath(&*inv.cfg);
  }

  // A start of the program finds an update that was killed on its way and
  // puts things in order; the service itself and its control command only
  // tidy, they never start the service from here.
  {
    // Stands in for the configuration in commands that load none, such as version, because the
    // recovery step runs for them too.
    const config::Config none;
    RecoverInterruptedUpdate(inv.cfg ? *inv.cfg : none, word != "run" && word != "service");
  }

  // Three rows cannot name their handles in advance, since the need depends on the flags or the
  // action. These steps replace kPair, kService and kSeed with a concrete choice before the
  // switch.
  Handles handles = cmd->handles;
  if (handles == Handles::kPair) handles = inv.flags.status ? Handles::kReadOnly : Handles::kWritable;
  if (handles == Handles::kService) handles = inv.arg(0) == "status" ? Handles::kNone : Handles::kWritableAndPool;
  if (handles == Handles::kSeed) {
    // Only a pure preview gets by with reading. With -dry-run and -clear together the handle is
    // writable, as it is for -clear alone.
    handles = inv.flags.dryRun && !inv.flags.clear ? Handles::kReading : Handles::kWritable;
  }

  // Has to come before any handle is opened. The run command uses it for healDatabase; the path is
  // already set at this point, but inv.db is still null.
  if (cmd->beforeOpen) cmd->beforeOpen(inv);

  std::unique_ptr<store::DB> db;
  std::unique_ptr<store::DB> pool;
  switch (handles) {
    case Handles::kNone:
      break;
    case Handles::kReadOnly:
      db = store::OpenReadOnly(inv.dbPath, 1);
      break;
    case Handles::kReading: {
      // Only reads: never waits for the write lock, never changes the schema.
      auto opened = store::OpenForReading(inv.dbPath);
      if (!opened) fatalf("ERROR open db {}: {}", inv.dbPath, opened.error());
      db = std::move(*opened);
      break;
    }
    case Handles::kWritable:
    case Handles::kWritableAndPool: {
      auto opened = store::Open(inv.dbPath);
      if (!opened) fatalf("ERROR open db {}: {}", inv.dbPath, opened.error());
      db = std::move(*opened);
      // Reached only once the writable open has succeeded, since a failure above ends the program.
      if (handles == Handles::kWritableAndPool) pool = store::OpenReadOnly(inv.dbPath, 4);
      break;
    }
    case Handles::kPair:
    case Handles::kSeed:
    case Handles::kService:
      break;  // resolved above
  }
  // Borrowed pointers, valid only while the command runs. db is null for kNone, and ro is null
  // unless the row asked for the pool.
  inv.db = db.get();
  inv.ro = pool.get();

  int status = cmd->run(inv);
  // The read-only pool closes first, so the writable handle is the last of the two. In WAL mode
  // SQLite does its final checkpoint when the last connection closes, and that takes a connection
  // able to write.
  pool.reset();
  db.reset();
  return status;
}

}  // namespace qv::quorvane
