// The notification dispatcher.
//
// A Notifier is built from a settings getter whenever a unit of work needs one
// (a detection pass, a scheduled notice, a command) and reflects the settings
// of that moment. It sends one text to every configured channel (email over
// SMTP, always over TLS; the local syslog), with "Host: <identity>" and an
// empty line in front, and records every attempt, successful or not, in
// notify_log; a record the database refuses is kept in a spill file beside the
// database and replayed later by DrainPending.
//
// Notices are composed from Traditional Chinese catalog keys and translated
// into the notifier's language (T, Tf). Sending runs on the caller's thread;
// callers that must not wait start it on a thread of their own.
//
// Ownership: the notifier owns its syslog sink (shared with its copies, closed
// when the last of them is destroyed) and shares its recorder. A recorder over a database handle only
// borrows the handle, which must outlive it. Sending only reads the notifier,
// so threads may send through one notifier at once; WithKind, WithSource and
// WithRecorder change it and need the owner's lock when others may be sending.
//
// The SMTP password is never logged, shown, recorded, spilled or made part of
// an error text.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/analyzer/analyzer.h"
#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/store/store.h"
#include "internal/syslogsink/syslogsink.h"

namespace qv::notify {

using analyzer::BlockEvent;

// One attempt on one channel.
struct Entry {
  std::string Kind;     // "message" unless the sender chose another
  std::string Channel;  // "email", "syslog", or "none" when no channel is configured
  std::string Target;
  std::string Subject;
  std::string Body;
  bool OK = false;
  std::string Err;  // empty on success

  bool operator==(const Entry&) const = default;
};

// Where attempts are recorded.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void RecordNotification(const Entry& e) = 0;
};

// Records into notify_log through db; a row the database refuses is logged and
// spilled into spillDir. db must outlive the recorder.
std::shared_ptr<Recorder> NewSQLRecorder(store::DB& db, std::string spillDir);

// What the notifier reaches outside the settings. The defaults are the
// production ones; tests point them at their own sockets and CA.
struct Env {
  // Local syslog sockets for the syslog channel, tried in order.
  std::vector<std::string> syslogPaths{syslogsink::DefaultPaths().begin(), syslogsink::DefaultPaths().end()};
  // A CA bundle trusted for SMTP instead of the system roots; empty means the
  // system roots. Certificates are always verified.
  std::string smtpCAFile;
};

// The SMTP settings ([email] section or its settings rows).
struct EmailSettings {
  std::string host;
  std::string port = "587";  // compared as text: "465" is TLS from the first byte
  std::string user;
  std::string pass;  // never logged or recorded
  std::string from;
  std::string fromName = "Quorvane";
  std::string replyTo;
  std::string unsubscribe;
  std::vector<std::string> to;
};

class Notifier {
 public:
  // Built over the database-backed getter (a snapshot of app_settings laid
  // over cfg), recording through db and spilling to PendingDir(db path).
  static std::unique_ptr<Notifier> NewWithDB(store::DB& db, const config::Config& cfg, const Env& env = {});
  // Built from any getter, without a recorder. Unusable channel settings never
  // fail construction: they are logged and listed (UnavailableChannels,
  // RemovedChannels).
  static std::unique_ptr<Notifier> NewFromGetter(const config::Getter& get, const Env& env = {});

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // At least one usable channel.
  bool Enabled() const { return !channels_.empty(); }
  // Sends on every channel in order and records each attempt; the first
  // failure is returned as "<channel>: <cause>". With no channel one "none"
  // entry is recorded and "no notify channel configured" returned.
  Status SendText(std::string_view text);
  // Mails text (unchanged, no "Host:" line) to the given recipients with the
  // SMTP settings, whether or not the email channel is on; recorded as one
  // email entry.
  Status SendTextTo(const std::vector<std::string>& recipients, std::string_view text);

  // "en" or "zh-Hant".
  const std::string& Lang() const { return lang_; }
  std::string T(std::string_view key) const { return i18n::T(lang_, key); }
  template <typename... Args>
  std::string Tf(std::string_view key, const Args&... args) const {
    return i18n::Tf(lang_, key, args...);
  }

  Notifier& WithKind(std::string kind);
  // A copy with the same settings, channels, syslog connection and recorder,
  // carrying the record kind `kind`: gives a kind to later sends while other
  // threads may still be sending through this notifier.
  std::unique_ptr<Notifier> CopyWithKind(std::string kind) const;
  Notifier& WithSource(std::string_view source);
  Notifier& WithRecorder(std::shared_ptr<Recorder> r);

  const std::string& Source() const { return source_; }
  const std::vector<std::string>& Channels() const { return channels_; }
  const std::vector<std::string>& UnavailableChannels() const { return unavailable_; }
  const std::vector<std::string>& RemovedChannels() const { return removed_; }
  const std::string& MinSeverity() const { return minSeverity_; }
  int MaxPerPass() const { return maxPerPass_; }

  // ---- Block notices and digests ----

  // The block notice for one detection pass (reference time text and its
  // events): sent when the notifier has a channel and an event passes the
  // severity filter. The send's error is logged and recorded, not returned.
  void NotifyBlocks(std::string_view refTime, std::span<const BlockEvent> events);
  // The notice text, or "" when nothing passes the filter.
  std::string BuildBlockNotice(std::string_view refTime, std::span<const BlockEvent> events) const;

  // Whether the digest window of `hours` has passed at now and, when it has,
  // the blocks made in it that are still blocked and pass the severity
  // filter. The first call only stamps the window's start
  // ("notify.last_batch_at"); a due call moves the stamp to now.
  std::pair<std::vector<BlockEvent>, bool> CollectBatchDue(store::DB& db, int hours, TimePoint now) const;
  // The digest of collected events; nothing for an empty list.
  void NotifyBatch(std::span<const BlockEvent> events, int hours);
  std::string BuildBatchNotice(std::span<const BlockEvent> events, int hours) const;

 private:
  Notifier() = default;
  friend class notifierBuilder;

  Status send(std::string_view text);
  Status sendEmailTo(const std::vector<std::string>& recipients, std::string_view text) const;
  void record(const Entry& e) const;
  std::string kindOrDefault() const { return kind_.empty() ? "message" : kind_; }
  std::vector<BlockEvent> severityFilter(std::span<const BlockEvent> events) const;
  void writeBlockLines(std::string& out, std::span<const BlockEvent> events) const;
  // Title, count line, at most maxPerPass block lines, the "more" line.
  std::string blockNotice(std::string title, std::string countLine, std::span<const BlockEvent> events) const;

  std::vector<std::string> channels_;
  std::string minSeverity_ = "medium";
  int maxPerPass_ = 30;
  EmailSettings email_;
  std::string source_;
  std::string lang_ = "en";
  std::vector<std::string> removed_;
  std::vector<std::string> unavailable_;
  std::shared_ptr<syslogsink::Sink> sysSink_;  // shared with copies
  std::shared_ptr<Recorder> recorder_;
  std::string kind_;
  std::string caFile_;
};

// The subject of a notice: its first non-empty trimmed line (the second when
// the first is "Host: " + source and there is a second), with " — " and the
// source appended when the source is set and the line lacks it.
std::string SubjectOf(std::string_view text, std::string_view source);

// ---- Host identity ----

// The host's interface addresses in the order the system lists them.
std::vector<std::string> InterfaceAddresses();
// The first IPv4 address (IPv4-mapped IPv6 written dotted) among addrs,
// skipping loopback and link-local unicast; else the first such IPv6; else "".
std::string PrimaryIP(std::span<const std::string> addrs);
// "name (address)", or the one present, or "" (name: label, else hub id, else
// host name; address: home_ip, else the primary address).
std::string HostIdentity(std::string_view label, std::string_view agentUID, std::string_view homeIP,
                         std::string_view hostName, std::span<const std::string> addrs);
// HostIdentity from the settings, the system host name and the interfaces.
std::string HostIdentityFrom(const config::Getter& get);

// ---- Batches and daily summary ----

// [notify] batch_hours (default 24) read through a fresh database-backed
// getter: 0 to 24, anything else 0 (notices go out at once).
int BatchHours(store::DB& db, const config::Config& cfg);
// [notify] daily_summary_hour (default 8) read untrimmed: 0 to 23, anything
// else -1 (summary off).
int DailySummaryHour(store::DB& db, const config::Config& cfg);
// hour:00:00 local on now's day when that is after now, else the same clock
// time one calendar day later.
TimePoint NextDailyAt(TimePoint now, int hour);
// The digest of the calendar day before now's, in the language.
std::string BuildDailySummary(store::DB& db, TimePoint now, std::string_view lang);
// The change marker of the request line ("" when yesterday is below 1).
std::string TrendMark(std::string_view lang, int64_t today, int64_t yesterday);

// ---- Spill files ----

// "pending-notify" beside the database file.
std::string PendingDir(std::string_view dbPath);
// Keeps one record for later (0700 folder, 0600 file, at most 500 waiting);
// failures are only logged.
void Spill(const std::string& dir, const Entry& e);
// The waiting files: regular entries named "*.json", in byte order.
Result<std::vector<std::string>> EntryNames(const std::string& dir);
// Replays up to 500 waiting records into notify_log in name order, deleting
// each one recorded; stops at the first refused insert, leaving the rest.
int DrainPending(store::DB* db, const std::string& dir);

}  // namespace qv::notify
