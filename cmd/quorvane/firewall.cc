// block, unblock, sync-blocker and clear-firewall: manual blocks and the
// firewall on demand. Every change of the blocks ends with one sync pass.
#include <climits>

#include "cmd/quorvane/commands.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"

namespace qv::quorvane {

namespace {

// Placeholders are address, detected, blocked and expiry. A new address becomes a row with
// offense_count 1. When client_ip already has a row, its rule_code, severity, evidence and
// detected_at stay as first recorded, while a stored offense_count of 3 becomes 4 and the expiry
// is replaced, so a new permanent block also wipes an earlier end date.
constexpr std::string_view kManualBlockSQL =
    "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
    "blocked_at, expires_at) VALUES (?, 'MANUAL', 'high', 'Manual block by admin', 'blocked', 1, ?, ?, ?) "
    "ON CONFLICT(client_ip) DO UPDATE SET status = 'blocked', offense_count = offense_count + 1, "
    "blocked_at = excluded.blocked_at, expires_at = excluded.expires_at";

constexpr std::string_view kManualUnblockSQL =
    "UPDATE malicious_ip SET status = 'unblocked', unblocked_at = ?, unblocked_by = 'admin', "
    "unblocked_offense_count = offense_count WHERE client_ip = ?";

}  // namespace

void syncOrFatal(Invocation& inv, std::string_view what) {
  if (auto st = blocker::SyncFirewall(*inv.db, *inv.cfg); !st) fatalf("ERROR {}: {}", what, st.error().message());
}

int runBlock(Invocation& inv) {
  if (inv.args.empty()) fatal("ERROR block: missing IP argument");
  const std::string addr = inv.arg(0);
  // One entry the firewall cannot read would fail every later sync of the
  // iptables backend, so only addresses and prefixes are stored.
  if (!blocker::ValidTarget(addr)) fatalf("ERROR block: {} is not an IPv4/IPv6 address or CIDR prefix", Quote(addr));
  if (blocker::NeverASource(addr)) {
    fatalf("ERROR block: {} is an unspecified, broadcast or multicast address, never the source of an attack; "
           "nothing was blocked",
           addr);
  }
  // 0 means permanent and stays unless the second argument parses to 1 up to INT_MAX. The range is
  // checked before the cast so that a large number cannot wrap.
  int days = 0;
  if (auto d = ParseDecimal(inv.arg(1)); d && *d > 0 && *d <= INT_MAX) days = static_cast<int>(*d);

  // A new row gets this same text as detected_at and blocked_at.
  const std::string now = FormatLocal(Now());
  store::Value expires = nullptr;  // permanent
  if (days > 0) expires = FormatLocal(AddDays(Now(), days));
  if (auto st = inv.db->Exec(kManualBlockSQL, {addr, now, now, expires}); !st) {
    fatalf("ERROR inserting manual block for {}: {}", addr, st.error().message());
  }
  log::Printf("INFO successfully blocked IP {} (manual)", addr);
  // The sync comes after the insert because it is handed the database, where the new row must
  // already be.
  syncOrFatal(inv, "sync firewall");
  return 0;
}

int runUnblock(Invocation& inv) {
  if (inv.args.empty()) fatal("ERROR unblock: missing IP/CIDR argument");
  const std::string addr = inv.arg(0);
  if (auto st = inv.db->Exec(kManualUnblockSQL, {FormatLocal(Now()), addr}); !st) {
    fatalf("ERROR unblocking IP {}: {}", addr, st.error().message());
  }
  log::Printf("INFO successfully unblocked IP {}", addr);
  syncOrFatal(inv, "sync firewall");
  return 0;
}

int runSyncBlocker(Invocation& inv) {
  syncOrFatal(inv, "sync firewall");
  log::Line("INFO successfully synchronized firewall blocker");
  return 0;
}

int runClearFirewall(Invocation& inv) {
  // Only the configuration is passed, so the rows in malicious_ip keep their status.
  if (auto st = blocker::ClearFirewall(*inv.cfg); !st) fatalf("ERROR clearing firewall rules: {}", st.error().message());
  log::Line("INFO firewall rules removed; database and config kept");
  return 0;
}

}  // namespace qv::quorvane
