// Construction, sending, subjects, host identity and recording.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace qv::notify {

namespace {

std::string systemHostName() {
  // The buffer is zeroed and its last byte withheld from gethostname, because a name that is cut
  // off may come back without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(TrimSpace(buf));
}

// Writes each entry to notify_log. A failed insert is logged and the entry handed to Spill; the
// sender never hears of it, so trouble with the history can't turn a delivered notice into a
// failed one.
class sqlRecorder : public Recorder {
 public:
  sqlRecorder(store::DB& db, std::string spillDir) : db_(db), spillDir_(std::move(spillDir)) {}
  void RecordNotification(const Entry& e) override {
    auto s = db_.Exec(
        "INSERT INTO notify_log (kind, channel, target, subject, body, ok, error) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {e.Kind, e.Channel, e.Target, e.Subject, e.Body, e.OK ? 1 : 0, e.Err});
    if (!s) {
      log::Printf("WARNING: could not record the notification history: {}", s.error());
      Spill(spillDir_, e);
    }
  }

 private:
  // Held by reference: the database must outlive this recorder, and with it every notifier that
  // shares the recorder, copies from CopyWithKind included.
  store::DB& db_;
  std::string spillDir_;
};

}  // namespace

std::shared_ptr<Recorder> NewSQLRecorder(store::DB& db, std::string spillDir) {
  return std::make_shared<sqlRecorder>(db, std::move(spillDir));
}

// Reads the settings into a notifier (newFromGetter).
class notifierBuilder {
 public:
  static std::unique_ptr<Notifier> build(const config::Getter& get, const Env& env) {
    std::unique_ptr<Notifier> n(new Notifier());
    n->caFile_ = env.smtpCAFile;
    n->minSeverity_ = get("notify", "min_severity", "medium");
    // A setting that is present but empty gets the default as well; the port below is handled the
    // same way.
    if (n->minSeverity_.empty()) n->minSeverity_ = "medium";
    EmailSettings& em = n->email_;
    em.host = get("email", "smtp_host", "");
    em.port = get("email", "smtp_port", "587");
    if (em.port.empty()) em.port = "587";
    em.user = get("email", "username", "");
    em.pass = get("email", "password", "");
    em.from = get("email", "from", "");
    em.fromName = get("email", "from_name", "Quorvane");
    em.replyTo = get("email", "reply_to", "");
    em.unsubscribe = get("email", "unsubscribe", "");
    n->source_ = HostIdentityFrom(get);
    std::string lang = Trimmed(get("console", "lang", ""));
    n->lang_ = lang.empty() ? std::string(i18n::kEn) : i18n::Normalize(lang);
    // Has to be filled before the channel loop below, which enables email only when there is a
    // recipient.
    em.to = SplitCommaList(get("email", "to", ""));

    if (std::string mpp = get("notify", "max_per_pass", ""); !mpp.empty()) {
      // Only the leading number counts, so "10 per pass" gives 10. Zero, negatives, plain text and
      // numbers too big for long long keep the built-in value. 3000000000 is cut to INT_MAX before
      // the cast, which would otherwise change it.
      if (auto v = leadingInt(TrimSpace(mpp)); v && *v >= 1) n->maxPerPass_ = static_cast<int>(std::min<long long>(*v, INT_MAX));
    }

    // Names are trimmed and lower-cased, so " Email " selects email. A bad entry costs only
    // itself: it is logged and the loop goes on. channels_ keeps the configured order, which send
    // follows.
    for (const auto& part : Split(get("notify", "channels", ""), ",")) {
      std::string name = ToLower(TrimSpace(part));
      if (name.empty()) continue;
      if (name == "email") {
        // An empty recipient list disables only the channel; SendTextTo brings its own recipients
        // and still works with host and from.
        if (!em.host.empty() && !em.from.empty() && !em.to.empty()) {
          n->channels_.push_back(name);
        } else {
          log::Line("WARNING: notify channel email enabled but [email] smtp_host/from/to missing");
        }
      } else if (name == "syslog") {
        auto opened = syslogsink::Open(get("syslog", "tag", "quorvane"), get("syslog", "facility", ""),
                                       env.syslogPaths);
        if (opened.status) {
          n->sysSink_ = std::move(opened.sink);  // a later entry replaces the earlier sink
          n->channels_.push_back(name);
        } else {
          n->unavailable_.push_back("syslog: " + opened.status.error().message());
          log::Printf("WARNING: notify channel syslog is configured but unavailable: {}", opened.status.error());
        }
      } else if (name == "webhook" || name == "telegram") {
        n->removed_.push_back(name);
        log::Printf("WARNING: notify channel {} has been removed and is ignored; use syslog or email", Quote(name));
      } else {
        log::Printf("WARNING: unknown notify channel {} ignored", Quote(name));
      }
    }
    return n;
  }
};

std::unique_ptr<Notifier> Notifier::NewFromGetter(const config::Getter& get, const Env& env) {
  return notifierBuilder::build(get, env);
}

std::unique_ptr<Notifier> Notifier::NewWithDB(store::DB& db, const config::Config& cfg, const Env& env) {
  auto n = NewFromGetter(config::DBGetter(db, cfg), env);
  // Set after the settings are read, so a notifier from NewFromGetter alone keeps no history until
  // WithRecorder is called.
  n->recorder_ = NewSQLRecorder(db, PendingDir(config::AgentDBPath(&cfg)));
  return n;
}

Notifier::~Notifier() = default;

Notifier& Notifier::WithKind(std::string kind) {
  kind_ = std::move(kind);
  return *this;
}

// Copies member by member, so a new member of Notifier must be added here too, or copies will
// silently have its default. The recorder is shared with the original, not duplicated.
std::unique_ptr<Notifier> Notifier::CopyWithKind(std::string kind) const {
  std::unique_ptr<Notifier> n(new Notifier());
  n->channels_ = channels_;
  n->minSeverity_ = minSeverity_;
  n->maxPerPass_ = maxPerPass_;
  n->email_ = email_;
  n->source_ = source_;
  n->lang_ = lang_;
  n->removed_ = removed_;
  n->unavailable_ = unavailable_;
  n->sysSink_ = sysSink_;
  n->recorder_ = recorder_;
  n->caFile_ = caFile_;
  n->kind_ = std::move(kind);
  return n;
}

Notifier& Notifier::WithSource(std::string_view source) {
  // A blank source switches off both the "Host: " line in send and the suffix that SubjectOf adds.
  source_ = std::string(TrimSpace(source));
  return *this;
}

Notifier& Notifier::WithRecorder(std::shared_ptr<Recorder> r) {
  recorder_ = std::move(r);
  return *this;
}

void Notifier::record(const Entry& e) const {
  if (recorder_) recorder_->RecordNotification(e);
}

Status Notifier::SendText(std::string_view text) { return send(text); }

// Tries every channel even after one fails, and records each attempt separately. The caller gets
// only the first error, with the channel name in front; later ones are found in the log and the
// history.
Status Notifier::send(std::string_view text) {
  std::string body = source_.empty() ? std::string(text) : "Host: " + source_ + "\n\n" + std::string(text);
  Entry e;
  e.Kind = kindOrDefault();
  e.Subject = SubjectOf(body, source_);
  e.Body = body;
  if (channels_.empty()) {
    e.Channel = "none";
    e.Err = "no notify channel configured";
    record(e);
    return Fail(e.Err);
  }
  std::optional<Error> first;
  for (const auto& ch : channels_) {
    // Each channel starts from a fresh copy, so the target or error of one can't leak into the
    // entry of the next.
    Entry a = e;
    a.Channel = ch;
    Status s;
    if (ch == "email") {
      a.Target = Join(email_.to, ", ");
      s = sendEmailTo(email_.to, body);
    } else {
      a.Target = "quorvane";
      s = sysSink_ ? sysSink_->Notice(body) : Status{};
    }
    a.OK = s.has_value();
    if (!s) {
      a.Err = s.error().message();
      log::Printf("WARNING: notify {} failed: {}", ch, s.error());
      (void)syslogsink::System().Err(fmt::format("notify {} failed: {}", ch, s.error()));
      if (!first) first = Wrap(s.error(), ch);
    }
    record(a);
  }
  if (first) return std::unexpected(*first);
  return {};
}

// Ignores channels_ and adds no host line to the text. Every call leaves one entry, also when
// nothing was sent, and missing SMTP settings are reported ahead of missing recipients.
Status Notifier::SendTextTo(const std::vector<std::string>& recipients, std::string_view text) {
  std::vector<std::string> clean;
  for (const auto& r : recipients) {
    std::string_view t = TrimSpace(r);
    if (!t.empty()) clean.emplace_back(t);
  }
  Status s;
  if (email_.host.empty() || email_.from.empty()) {
    s = Fail("no SMTP configured: set [email] smtp_host and from");
  } else if (clean.empty()) {
    s = Fail("no recipient");
  } else {
    s = sendEmailTo(clean, text);
  }
  // recordDirect
  Entry e;
  e.Kind = kindOrDefault();
  e.Channel = "email";
  e.Target = Join(clean, ", ");
  e.Subject = SubjectOf(text, source_);
  e.Body = std::string(text);
  e.OK = s.has_value();
  if (!s) {
    e.Err = s.error().message();
    log::Printf("WARNING: notify email to {} failed: {}", e.Target, s.error());
  }
  record(e);
  return s;
}

// Takes the first line that isn't blank, or the second when the first is the host line that send
// added. With source "web1", "Host: web1\n\nDisk full" gives "Disk full — web1". A text of blanks
// gives an empty subject, without the source.
std::string SubjectOf(std::string_view text, std::string_view source) {
  std::vector<std::string> kept;
  for (const auto& l : Split(text, "\n")) {
    std::string_view t = TrimSpace(l);
    if (!t.empty()) kept.emplace_back(t);
  }
  if (kept.empty()) return "";
  std::string line = kept[0];
  if (!source.empty() && line == "Host: " + std::string(source) && kept.size() > 1) line = kept[1];
  // A line that already names the host is left alone, so the identity doesn't appear twice.
  if (!source.empty() && line.find(source) == std::string::npos) line += " — " + std::string(source);
  return line;
}

// ---- Host identity ----

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, and reading its family would then follow a
    // null pointer.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::string PrimaryIP(std::span<const std::string> addrs) {
  std::string firstV6;
  for (const auto& text : addrs) {
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
      uint32_t v = ntohl(a4.s_addr);
      if ((v >> 24) == 127 || (v >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
      return text;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) continue;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      in_addr m{};
      std::memcpy(&m, a6.s6_addr + 12, 4);
      uint32_t v = ntohl(m.s_addr);
      if ((v >> 24) == 127 || (v >> 16) == 0xA9FE) continue;
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &m, buf, sizeof buf);
      return buf;
    }
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6)) continue;
    if (firstV6.empty()) firstV6 = text;
  }
  return firstV6;
}

std::string HostIdentity(std::string_view label, std::string_view agentUID, std::string_view homeIP,
                         std::string_view hostName, std::span<const std::string> addrs) {
  std::string name(TrimSpace(label));
  if (name.empty()) name = std::string(TrimSpace(agentUID));
  if (name.empty()) name = std::string(TrimSpace(hostName));
  std::string addr(TrimSpace(homeIP));
  if (addr.empty()) addr = PrimaryIP(addrs);
  if (name.empty()) return addr;
  if (addr.empty() || name == addr) return name;
  return name + " (" + addr + ")";
}

std::string HostIdentityFrom(const config::Getter& get) {
  std::string label = get("notify", "host_label", "");
  std::string uid = get("fleet", "agent_uid", "");
  std::string home = get("map", "home_ip", "");
  std::vector<std::string> addrs;
  // The interfaces are read only when home_ip is blank, the one case in which HostIdentity looks
  // at the list.
  if (TrimSpace(home).empty()) addrs = InterfaceAddresses();
  return HostIdentity(label, uid, home, systemHostName(), addrs);
}

}  // namespace qv::notify
