// Self-update and package upgrade. In this build: version order, the
// version line an executable prints, release verification (SHA-256 and
// Ed25519 over the raw digest, keys fixed at build time), the update
// source's manifest and the staged download (fetch.cc), the swap with its
// backup and rollback (apply.cc), the child process that runs an update
// (spawn.cc), the reader of the package EMERGENCY marker and the
// package-emergency warning keys.
//
// Nothing here keeps mutable state except RunningBuildRev, set once at start;
// every operation may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <sys/types.h>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpc/httpc.h"
#include "internal/base/timetext.h"
#include "internal/grimlist/grimlist.h"
#include "internal/updater/manifests.h"

namespace qv::store {
class DB;
}

namespace qv::updater {

// Written only by the package upgrade script after a failed upgrade.
inline constexpr std::string_view kEmergencyMarkerPath = "/var/packages/Quorvane/var/update/EMERGENCY";

// The parsed EMERGENCY marker.
struct EmergencyState {
  bool Restored = false;   // a previous executable was put back by hand
  bool INFOStale = false;  // the package information still names the failed version
  std::string Version{};   // the restored version as the marker names it ("" when absent)
  std::string Detail{};    // the first prose line, or the whole unreadable first line

  bool operator==(const EmergencyState&) const = default;
};

// None when the file cannot be opened or is no plain file of its folder's
// owner (ReadFileInSharedDir; only its first 256 KiB are read). The first non-blank line decides: its
// fields "STATE=restored" and "STATE=info-stale" set the state, "version=" the
// version; a first line not beginning "STATE=", one without a known state,
// or a file without any non-blank line reads as the worst case (Restored and
// INFOStale). The first further non-blank line is Detail. Lines longer than
// 64 KiB end the reading; what was read so far stands.
std::optional<EmergencyState> readEmergencyMarkerAt(const std::string& path);

// Standing warnings of the slot "package_emergency".
// The package information names the failed version.
inline constexpr std::string_view kWarnInfoStale =
    "⛔ 上次更新失敗後已換上另一個版本，但套件資訊仍記著失敗的那一版，這台主機會誤以為自己是最新版而停止更新；請在套件中心重新安裝 Quorvane";
// Running a hand-restored executable (%s: the version).
inline constexpr std::string_view kWarnRestored =
    "⚠️ 上次更新失敗，這台主機目前執行的是 %s；套件控制腳本仍來自失敗的那一版，請在套件中心重新安裝 Quorvane 以回到一致的狀態";

// Registers the two keys above, in this order, with the standing-warning table.
void RegisterWarningIDs();

// ---- Versions ----

// A readable published version: "r<revision>-<eight-digit date>" (scheme
// "svn", numbers [revision, date]) or "[v]<n>[.<n>]..." (scheme "dotted", the
// numbers in order), surrounding white space removed. Every number must fit a
// signed 32-bit integer; any other text is unreadable.
struct VersionKey {
  std::string scheme;
  std::vector<int32_t> numbers;
  bool operator==(const VersionKey&) const = default;
};
std::optional<VersionKey> versionKey(std::string_view version);

// The order of a against b (-1, 0, +1) when both are readable and of one
// scheme; none otherwise. Missing positions count as 0: 1.2 = 1.2.0 = v1.2.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// Whether published is newer than installed: the one rule every update path
// decides by. An empty installed version (nothing installed) takes any
// readable published one. Errors: "published version is empty", "cannot read
// published version %q", "no comparable ordering between %q and installed %q".
Result<bool> VersionIsNewer(std::string_view published, std::string_view installed);

// The version a package carries for a program version: "r7725-20250102"
// gives "7725.0.20250102" (digit runs as written), "v1.0.42" and "1.0.42"
// give "1.0.42"; an unreadable version gives none.
std::optional<std::string> PackageVersion(std::string_view version);

// A build revision's number: "r7725" and "7725" give 7725; "r", "rev7725"
// and "r-1" give none.
std::optional<int64_t> ParseBuildRev(std::string_view rev);

// True only when both revisions read as numbers and the candidate's is
// greater. Meaningful only once the two program versions were found equal.
bool RevIsNewerAtSameVersion(std::string_view candidate, std::string_view current);

// The build revision of the running program ("r7725", or "" for a local
// build). The command line sets it once at start, before any command runs.
void SetRunningBuildRev(std::string_view rev);
const std::string& RunningBuildRev();

// ---- Version lines ----

// A version line or its error; the line (possibly partial) comes with the
// error when there is one.
struct VersionLine {
  std::string line;
  std::optional<Error> err;
};
using VersionLineFunc = std::function<VersionLine()>;

inline constexpr std::chrono::milliseconds kVersionLineLimit = std::chrono::seconds(15);

// Runs path with the single argument "version" (output and error captured
// together, killed after limit) and returns what it printed, trimmed. A
// failed run returns its text with the error; a run that printed nothing
// gives the error "the binary printed nothing".
VersionLine ReadVersionLine(const std::string& path, std::chrono::milliseconds limit = kVersionLineLimit);

// The text between the last "(" of line and the first ")" after it.
std::optional<std::string> revInVersionLine(std::string_view line);

// What CheckInstalled found.
enum class Installed { kMatches = 0, kFailed = 1, kDiffers = 2 };
struct InstalledCheck {
  Installed code;
  std::string line;
};

// Asks read for a version line and checks it against the wanted version: the
// line's second word must be a readable version equal to wanted (1.0.42 =
// v1.0.42, but not 1.0.4 nor 1.0.420). With a wanted revision (trimmed, not
// empty), the line's revision must also equal it, trimmed.
InstalledCheck CheckInstalled(const VersionLineFunc& read, std::string_view wantedVersion,
                              std::string_view wantedRev);

// The version line of the running program's own executable file.
VersionLine ownVersionLine();

// Whether the executable on disk is the running build: CheckInstalled with the
// running version and RunningBuildRev through readOwn. readOwn's error is
// returned (with matches false) beside the line it gave.
struct DiskBuild {
  bool matches = false;
  std::string line;
  std::optional<Error> err;
};
DiskBuild DiskBuildMatchesRunning(std::string_view runningVersion, const VersionLineFunc& readOwn = ownVersionLine);

// ---- Verification ----

// The verification keys this build trusts (standard base64 of a 32-byte
// Ed25519 public key; "" when the build was given none): PubKeyB64 checks
// program binaries and packages, GrimlistPubKeyB64 the threat-address feed.
// Defined by the key library the program links (qv_updater_key, or
// qv_updater_testkey for the programs the tests run).
extern const std::string_view PubKeyB64;
extern const std::string_view GrimlistPubKeyB64;

using Digest = std::array<unsigned char, 32>;

// The SHA-256 of everything read from fd until its end; a read error names path.
Result<Digest> HashStream(int fd, std::string_view path);
// The SHA-256 of bytes in memory.
Digest HashBytes(std::string_view data);
// The digest as 64 lower-case hexadecimal characters.
std::string DigestHex(const Digest& d);
// Standard base64 with padding; DecodeBase64 takes nothing else (no blanks,
// no URL-safe alphabet) and gives none for bad text.
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

// Proves the file at path is the artifact p describes (its URL is not used),
// against the update key: digest, key, signature encoding, signature. Errors:
// the read error unchanged, "sha256 mismatch — download corrupt or tampered",
// "embedded public key invalid", "signature not valid base64", "Ed25519
// signature verification failed".
Status verify(const std::string& path, const Platform& p);
// verify against the given key.
Status verifyWithKey(const std::string& path, const Platform& p, std::string_view keyB64);

// The digest and signature texts of a signature file (DecodeSigFile).
// Error: "sig file missing sha256= or sig= line".
Result<SigFile> parseSigFile(std::string_view text);

// Proves feed data against its signature file and the feed key. Errors, in
// the order checked: "no intel public key embedded in this build; refusing
// the feed", parseSigFile's, "signature covers a different file", "invalid
// embedded intel public key", "invalid signature encoding", "signature
// verification failed".
Status verifyGrimlistSig(std::string_view data, std::string_view sigText);
// verifyGrimlistSig against the given key.
Status verifyGrimlistSigWithKey(std::string_view data, std::string_view sigText, std::string_view keyB64);

// ---- Update source, download and staging (fetch.cc) ----

// The platform key of the artifact this build runs: "linux-amd64",
// "linux-arm64", "linux-arm" (32-bit ARM) or "linux-386".
std::string_view PlatformKey();

// Every network read of the updater: 60 seconds for the whole exchange.
inline constexpr std::chrono::milliseconds kHTTPLimit = std::chrono::seconds(60);
// The largest manifest read, and the largest artifact downloaded.
inline constexpr size_t kManifestMax = size_t{1} << 20;
inline constexpr size_t kDownloadMax = size_t{256} << 20;
// The updater's HTTP options: kHTTPLimit, manifests up to kManifestMax.
httpc::Options HTTPOptions();

// Every address the updater fetches from must be https, or plain http to
// this machine (httpc::SecureOrLocal). Error: "refusing update address
// <url without user information>: it must begin with https:// (plain
// http:// only to this machine)".
Status checkUpdateAddress(std::string_view url);

// Decodes a manifest body (DecodeManifest). Error: "parse manifest: <cause>".
Result<Manifest> ParseManifest(std::string_view body);

// GET base (trailing "/" removed) + "/latest.json". Errors: "fetch manifest:
// <transport error>", "fetch manifest: HTTP <status>", "fetch manifest:
// answer larger than 1048576 bytes", ParseManifest's.
Result<Manifest> FetchManifest(std::string_view base, const httpc::Options& opt = HTTPOptions());

// An artifact URL beginning "http://" or "https://" (exactly so) as it is;
// any other relative to base: base without trailing "/", one "/", the
// artifact without leading "/".
std::string resolveURL(std::string_view base, std::string_view artifact);

// Downloads url into a new file "quorvane-update-<random>.tmp" (mode 0600)
// in dir and returns its path. Errors: "download: <transport error>",
// "download: HTTP <status>", "download: answer larger than <maxBytes>
// bytes", the file's own; no file is left behind by a failure.
Result<std::string> download(std::string_view url, const std::string& dir, const httpc::Options& opt = HTTPOptions(),
                             size_t maxBytes = kDownloadMax);

// Where releases come from.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual Result<Manifest> manifest() = 0;
  // Downloads the artifact into dir; the path of the new file.
  virtual Result<std::string> stage(std::string_view artifactURL, const std::string& dir) = 0;
};

// The update source at base ([update] url): FetchManifest, and download of
// resolveURL(base, artifact).
class HTTPChannel : public Channel {
 public:
  explicit HTTPChannel(std::string base, httpc::Options opt = HTTPOptions());
  Result<Manifest> manifest() override;
  Result<std::string> stage(std::string_view artifactURL, const std::string& dir) override;

 private:
  std::string base_;
  httpc::Options opt_;
};

// What checkAndStage found.
struct StageResult {
  bool Available = false;   // a verified new executable is staged
  std::string NewVersion;   // the manifest's version
  std::string NewBuildRev;  // the manifest's build revision
  std::string StagedPath;   // the staged file, when Available
  std::string TargetPath;   // the executable it is to replace
};

// Reads the manifest and, when it offers something to install, downloads
// this platform's artifact beside target and proves it against keyB64
// (mode 0755 once proved). A version that ranks equal to current (however
// written) is current: only a newer build revision of it is installed.
// Older or incomparable versions are refused unless allowDowngrade. Logs
// its "[updater]" lines. Nothing on the host changes but the one staged file,
// which no failure leaves behind.
Result<StageResult> checkAndStage(Channel& ch, std::string_view current, const std::string& target,
                                  bool allowDowngrade, std::string_view keyB64 = PubKeyB64);

// ---- Files in the package's folders (pkgfiles.cc) ----

// A folder opened without following a link at its last component. Every
// file made in it is created exclusively under a fresh hidden name and
// renamed into place, so a link or a hard link planted under the final name
// is replaced, never written through; when this process is root, what it
// makes is handed to the folder's owner.
class PkgDir {
 public:
  // create: a missing folder is made (0700), owned like the folder holding it.
  static Result<PkgDir> Open(const std::string& path, bool create = false);
  PkgDir(PkgDir&& o) noexcept;
  PkgDir& operator=(PkgDir&&) = delete;
  ~PkgDir();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  uid_t owner() const { return owner_; }
  // dir/name holding data (mode).
  Status Write(std::string_view name, std::string_view data, mode_t mode = 0600) const;
  // dir/name holding what src holds from its start.
  Status CopyIn(int src, const std::string& srcPath, std::string_view name, mode_t mode = 0600) const;
  // A new empty dir/name open for writing (the caller closes it).
  Result<int> OpenNew(std::string_view name, mode_t mode = 0600) const;
  // An existing regular file with one link, opened without following a link.
  Result<int> OpenRegular(std::string_view name, int flags) const;
  // Gives fd to the folder's owner when this process is root.
  void handOver(int fd) const;

 private:
  PkgDir() = default;
  Result<int> createTemp(std::string_view stem, mode_t mode, std::string& name) const;
  Status renameIn(const std::string& tmp, std::string_view name) const;
  int fd_ = -1;
  std::string path_;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

// ---- Swap, rollback and tidying (apply.cc); P is the executable ----

// Copies src to dst: created with src's permission bits, or truncated
// keeping its own mode. A part-way failure leaves dst as it is.
Status copyFile(const std::string& src, const std::string& dst);
// Copies P to a new file beside P.bak and renames it over P.bak (a failed
// copy leaves P.bak as it was; "backup current binary: ..."), then renames
// staged over P in one step ("replace binary: ...").
Status Apply(const std::string& staged, const std::string& exe);
// Copies P.bak to P.restore.tmp, mode 0755, renamed over P; P.bak stays.
// Error: "no backup available to roll back to", or the step's own.
Status Rollback(const std::string& exe);
// Removes P.restore.tmp and every P.old-*; never P.bak. Failures are ignored.
void Cleanup(const std::string& exe);
// What an interrupted update can leave beside P: P.restore.tmp, P.old-*,
// P.bak.tmp-* and downloads "quorvane-update-*.tmp"; never P.bak.
std::vector<std::string> updateLeftovers(const std::string& exe);

// ---- Child updates (spawn.cc) ----

// Starts exe with the command word (and "-config" configPath when that is
// not empty) as a detached child in a session of its own, which outlives
// this process and its process group; returns once it runs. Errors: "no
// binary to update", "update binary <path>: <cause>", "spawn <word>
// process: <cause>".
Status spawnSubcommand(const std::string& exe, std::string_view word, const std::string& configPath);
// spawnSubcommand with "update".
Status SpawnUpdate(const std::string& exe, const std::string& configPath);
// SpawnUpdate / spawnSubcommand "update-spk" of the running executable.
// Error also: "locate own binary: ...".
Status SpawnSelfUpdate(const std::string& configPath);
Status SpawnSelfUpdateSPK(const std::string& configPath);
// ---- Threat-address feed ----

// Downloads one feed file by name ("grimlist.json", "grimlist.jsonl.gz",
// "grimlist.sig"); supplied by the caller (the hub's supply fetcher).
using FetchFunc = std::function<Result<std::string>(std::string_view name)>;
// The most a fetch function gives of one file: the hub's supply downloads
// are cut there without an error.
inline constexpr size_t kFeedFileMax = size_t{8} << 20;
// Where the feed's summary line goes: log::Line, or nullptr for none.
using Logger = void (*)(std::string_view);

// What one check-and-apply did. Blocked + Skipped = Entries.
struct FeedResult {
  std::string Version{};  // the manifest's version
  int64_t Entries = 0;    // records in the data file
  int64_t Blocked = 0;    // new blocks made
  int64_t Reclaimed = 0;  // feed blocks lifted: no longer listed
  int64_t Expired = 0;    // feed blocks lifted: their own expiry passed
  int64_t Skipped = 0;    // records not turned into a block
  std::string GeneratedAt{};  // the manifest's stamp
  bool operator==(const FeedResult&) const = default;
};

// Fetches the manifest and, when its version is newer than the applied one,
// the data and its signature; proves them (digest, then signature, before a
// byte of the data is read) and applies them in one transaction. A current
// version returns the result with zero counts and fetches nothing more.
// Data whose digest is that of a snapshot applied before (the newest 512 are
// kept) under another version is refused: its signature still holds, but
// applying it would lift what the snapshots since have blocked.
// Errors: "no feed source configured", "fetch manifest: %w", "parse
// manifest: %w", "feed refused: %w", "fetch feed: %w", "checksum mismatch:
// the file does not match its manifest" ("checksum mismatch: the download
// was cut at the limit of 8388608 bytes (the file is larger)" for data of
// kFeedFileMax bytes), "feed refused: the data of v%s is offered again as
// v%s", "fetch signature: %w", the verifyGrimlistSig, parseGrimlistFeed and
// applyGrimlist errors unchanged. Nothing is written unless everything was
// accepted.
Result<FeedResult> CheckAndApplyGrimlistFrom(store::DB& db, const FetchFunc& fetch, Logger log);

// The manifest's version and generated-at stamp, reading nothing else.
// Errors: "no feed source configured", the fetch error unchanged, "parse
// grimlist.json: %w".
struct AvailableFeed {
  std::string Version, GeneratedAt;
};
Result<AvailableFeed> AvailableGrimlistVersion(const FetchFunc& fetch);

// The applied feed version; "" when none was applied or it cannot be read.
std::string CurrentGrimlistVersion(store::DB& db);

// The age of a generated-at stamp rounded to the hour ("49h0m0s", "0s",
// "-3h0m0s") and whether it is stale (more than 48 hours, or unreadable:
// "of unknown age").
struct FeedAgeText {
  std::string age;
  bool stale = false;
};
FeedAgeText FeedAge(std::string_view generatedAt, TimePoint now = Now());

// The records of the data file (grimlist::ParseFeed).
Result<std::vector<grimlist::Record>> parseGrimlistFeed(std::string_view data);

// Writes the records in one transaction: the whole grimlist table, the new
// blocks (rule "GRL", origin "grimlist"; a feed block that the feed itself
// lifted earlier is blocked again), the lifting of feed blocks no longer
// backed, the applied version and stamp, and the manifest's digest among the
// applied ones. Fills the counts of res. Any error rolls everything back and
// is returned; an address the records hold twice is refused before anything
// is written ("feed lists the address %s twice").
Status applyGrimlist(store::DB& db, const std::vector<grimlist::Record>& records, const grimlist::Manifest& m,
                     FeedResult& res, Logger log);

// A feed expiry (RFC 3339) as a block's expires_at: local "YYYY-MM-DD
// HH:MM:SS", or none when empty or unreadable (no end of its own).
std::optional<std::string> grimlistExpiry(std::string_view expiresAt);

// ---- Synology package install (synology.cc, spkextract.cc, preflight.cc,
// synology_launch.cc) ----

// A log function that may be empty (then nothing is logged).
using Logf = std::function<void(std::string_view line)>;
void logf(const Logf& log, std::string_view line);

inline constexpr std::string_view kPackageName = "Quorvane";
inline constexpr std::string_view kPackageRoot = "/var/packages/Quorvane";
inline constexpr std::string_view kPackageInfo = "/var/packages/Quorvane/INFO";
inline constexpr std::string_view kUpdateDir = "/var/packages/Quorvane/var/update";
inline constexpr std::string_view kRollbackDir = "/var/packages/Quorvane/var/update/rollback";
inline constexpr std::string_view kKeptLog = "/var/packages/Quorvane/var/update/last_upgrade.log";
inline constexpr std::string_view kReportMarker = "last_upgrade.reported";
inline constexpr std::string_view kLaunchErr = "/var/packages/Quorvane/var/update/upgrade-launch.err";
inline constexpr std::string_view kDetach2 = "/var/packages/Quorvane/var/update/detach.out";
inline constexpr std::string_view kTargetBin = "/var/packages/Quorvane/target/bin/quorvane";
inline constexpr std::string_view kSynopkg = "/usr/syno/bin/synopkg";
inline constexpr std::string_view kDSMVersionFile = "/etc/VERSION";

// The version= line of the package information, trimmed and unquoted.
// Errors: the read error; "no version= line in <path>".
Result<std::string> DSMInstalledVersion(const std::string& info = std::string(kPackageInfo));
// The majorversion= line of /etc/VERSION as a number. Errors: "read %s:
// <cause>", "majorversion=%q in %s is not a number", "no majorversion= line in %s".
Result<int> DSMMajor(const std::string& path = std::string(kDSMVersionFile));
// The package form of a program version (PackageVersion), else the text trimmed.
std::string DSMVersionOf(std::string_view programVersion);
// NNNN.0.YYYYMMDD gives rNNNN-YYYYMMDD; any other text comes back as it is.
std::string currentSvnVersion(std::string_view installed);
// Bytes available to an unprivileged user on the file system holding path.
Result<int64_t> freeBytes(const std::string& path);

// Root's own folder for a package upgrade, below folders only root may
// write: its downloads, its rollback material and its work folder. The
// package's user owns the update folder and could swap what lies there
// between a check and its use.
inline constexpr std::string_view kRootUpgradeDir = "/var/lib/quorvane-upgrade";
// Where packages are downloaded and verified: kRootUpgradeDir/packages for
// root, the update folder for anyone else.
std::string packageDownloadDir();
// Where rollback material is kept: kRootUpgradeDir/rollback for root, the
// update folder's rollback folder for anyone else.
std::string rollbackDir();
// Makes dir (0700) when missing; below kRootUpgradeDir, as root, every
// folder above must be root's alone and dir must pass checkPrivateDir.
Status ensureOwnDir(const std::string& dir);

// The upgrade script, its log and the helper's detach output live in one
// private folder (mode 0700) that no other user can make first: root's is
// kRootUpgradeDir, the package user's ".upgrade-<euid>" in its update
// folder; any other user's "/tmp/quorvane-upgrade-<euid>", refused when
// another user made it.
std::string dsmWorkDir();
std::string dsmHelperScriptPath();
std::string dsmHelperLogPath();
std::string dsmDetachOutPath();
// Whether dir is a real folder (no link) owned by the effective user with
// no group or other permission bits. Error: "unsafe upgrade folder <dir>: <why>".
Status checkPrivateDir(const std::string& dir);
// Creates dsmWorkDir (0700) when missing and checks it with checkPrivateDir.
Status ensureWorkDir();

// The newest upgrade log: the working log wins only when its folder passes
// checkPrivateDir, it is a regular file of this user, and it is strictly
// newer than the kept log. keptLog and workLog are for tests.
std::string upgradeLogPath(const std::string& keptLog = std::string(kKeptLog),
                           const std::string& workLog = dsmHelperLogPath());
// The newest upgrade log's last maxBytes bytes; "" when none can be read or
// it is no plain file of its folder's owner (ReadFileInSharedDir).
std::string LastUpgradeLog(int64_t maxBytes);
std::string lastUpgradeLogAt(const std::string& path, int64_t maxBytes);

// The last non-blank line, trimmed; the trimmed text up to its first line
// break, or err's text when that is empty.
std::string lastLine(std::string_view text);
std::string firstLineOf(std::string_view text, const Error& err);

struct SelfInstallReport {
  bool IsPackage = false;
  int Euid = 0;
  bool HasSynopkg = false;
  std::string LastInstallRC{};
  std::string LastSynopkgCode{};
  bool LastInstallFailed = false;
  bool Probed = false;
  std::string ProbeError{};

  std::string Detail() const;
  void LogTo(const Logf& log) const;
};
SelfInstallReport InspectSelfInstall();
// What a finished upgrade log says about failed installs (fills the Last* fields).
void readInstallFailures(std::string_view log, SelfInstallReport& r);
// The package manager's answer to "status" read into ProbeError.
std::string probeErrorOf(std::string_view output, const std::optional<Error>& failure);

struct HelperInstallReport {
  std::string Path{};
  bool Capable = false;
  std::string KeyID{};
  std::string Problem{};
};
HelperInstallReport InspectHelperInstall();
// Steps 4-8 for the helper at path (beside the agent).
HelperInstallReport inspectHelperAt(const std::string& path);

struct SPKUpdateResult {
  bool Available = false;
  std::string Current{}, NewVersion{}, StagedPath{};
  std::string SHA256{};  // the digest the staged package was proven against
};

// "latest-armv7.json" up to DSM 6, "latest-armv7-dsm<N>.json" after.
Result<std::string> SPKManifestName();
// Decodes and checks a manifest body against the host's major version
// (none: not known; DecodeSPKManifest). Errors: "parse DSM manifest: ...", "DSM manifest is
// incomplete", "DSM manifest is for %s, this host is %s", "DSM manifest is
// for DSM %d, this host runs DSM %d".
Result<SPKManifest> parseSPKManifest(std::string_view body, std::optional<int> hostMajor);
// GET base + "/synology/" + SPKManifestName, up to kManifestMax bytes.
Result<SPKManifest> FetchSPKManifest(std::string_view base, const httpc::Options& opt = HTTPOptions());
// The package file name a package URL gives: the last path element, which
// must be a plain "<name>.spk" (no query or fragment, no leading dot, no
// control characters, no "..", not only ".spk"). Error: "refusing package
// URL %q: <why>".
Result<std::string> spkFileName(std::string_view url);
Result<SPKUpdateResult> CheckSPKUpdate(std::string_view base, const Logf& log,
                                       const httpc::Options& opt = HTTPOptions());
// Downloads url into dir and proves it against sha256/sig; the final path
// is dir/<spkFileName(url)>. Nothing is left behind by a failure.
Result<std::string> downloadVerifiedSPK(std::string_view url, std::string_view sha256, std::string_view sig,
                                        const std::string& dir, const httpc::Options& opt = HTTPOptions());

// Pulls bin/quorvane out of a package into dir/quorvane.rollback (0755) and
// proves that it runs (and reports expected when given).
Result<std::string> ExtractSPKBinary(const std::string& spk, const std::string& dir, std::string_view expected,
                                     const Logf& log);
Status extractBinary(const std::string& spk, const std::string& dest);
// The second word of "<exe> version" (20 s limit).
Result<std::string> binaryVersion(const std::string& exe,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// The pre-upgrade check's input.
struct Preflight {
  std::string Executable{};
  std::string DB{};
  std::string SPK{};
  int64_t HeadroomMB = 0;
  std::function<Status(const std::string&)> QuickCheck{};
  Logf Logger{};
  // The volume measured; tests point it elsewhere.
  std::string Root = std::string(kPackageRoot);

  Status checkSpace() const;
};
Status RunPreflight(const Preflight& p);

struct RollbackMaterial {
  std::string Package{}, PrevBin{}, PrevVersion{}, Note{};
};
Result<std::string> EnsureRollbackMaterial(std::string_view base, const SPKManifest& m, const Logf& log,
                                           const std::string& dir = rollbackDir(),
                                           const httpc::Options& opt = HTTPOptions());
Result<RollbackMaterial> PrepareRollback(std::string_view base, std::string_view installed, const SPKManifest& m,
                                         const Logf& log, const std::string& dir = rollbackDir(),
                                         const httpc::Options& opt = HTTPOptions());
struct RollbackNote {
  std::string text{};
  bool plain = false;
};
RollbackNote RollbackNoteFor(std::string_view installed, std::string_view previous);

// Deletes old packages ("*.spk" files) of dir: the newest of each of the
// three newest days stays. Returns the bytes freed and the last failure.
struct Pruned {
  int64_t freed = 0;
  std::optional<Error> err;
};
Pruned pruneUpdateDir(const std::string& dir);
// pruneUpdateDir of the update folder on a package host, unless another
// process holds the upgrade lock or a script of an earlier launch still
// runs (then one line says why nothing was pruned).
void PruneUpdateDirAtStartup(const Logf& log);
// True once per log text that contains mustContain (marker in dir).
bool takeUpgradeReport(const std::string& dir, std::string_view mustContain, std::string_view logText);

// Everything the upgrade script needs.
struct UpgradeLaunch {
  std::string SPK{}, Want{}, Rollback{}, PrevBin{}, PrevVersion{}, RollbackNote{};
  std::string SPKSHA256{}, SPKSig{}, RollbackSHA256{}, RollbackSig{};
  std::string FWHelper{};
  Logf Logger{};
};

// The script's waits in seconds; tests shorten them.
struct ScriptTimings {
  int parentTries = 60;   // one-second tests of the launcher
  int settle = 2;         // after the launcher ended
  int startWait = 10;     // after each start
  int retryWait = 5;      // after a stop between attempts
  int healthWait = 15;    // before the health check
  int restoreWait = 3;    // after the stop of a hand restore
  int watchdog = 2700;    // the whole run
};

// The values the template takes, in its order.
struct ScriptValues {
  std::string log{}, detach{}, spk{}, rollback{}, want{}, keep{};
  long parent = 0;
  std::string prevbin{}, prevdsmver{}, fwhelper{}, spksha{}, spksig{}, rbsha{}, rbsig{}, rbdesc{}, runid{};
};
// One single-quoted shell word that reads back as value.
std::string shellQuote(std::string_view value);
std::string RenderHelperScript(const ScriptValues& v, const ScriptTimings& t = {});
std::string NewRunID();
Status waitForRunMarker(const std::string& logPath, std::string_view runID, std::chrono::milliseconds limit);
// ": " + the file's trimmed text (cut to 400 bytes + "…"), or "" (also when
// it is no plain file of its folder's owner: ReadFileInSharedDir).
std::string readLaunchStderr(const std::string& path);

// The one lock of a package upgrade: "upgrade.lock" in the update folder,
// held (flock) from the first step of an upgrade to the end of its launch,
// by update-spk, by the service's automatic update and by the console's
// update action alike. The file belongs to the package's user and is
// readable by all, so a run as root never locks that user out.
inline const Sentinel kUpgradeLocked{"another package upgrade is being prepared on this host"};
class UpgradeLock {
 public:
  // Takes the lock without waiting. Errors: kUpgradeLocked while another
  // process holds it; the folder's or the file's own.
  static Result<UpgradeLock> Take(const std::string& dir = std::string(kUpdateDir));
  UpgradeLock(UpgradeLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UpgradeLock& operator=(UpgradeLock&&) = delete;
  ~UpgradeLock();
  // Keeps the lock until this process ends (the descriptor is closed on exec).
  void KeepUntilExit() { fd_ = -1; }

 private:
  explicit UpgradeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Refuses while a script of an earlier launch still runs (its process id
// and start time are recorded in the update folder, upgrade-script.pid). Error: "an earlier
// upgrade is still running (pid %d); wait for it to end (see quorvane
// update-spk -log)".
Status checkNoUpgradeRunning();

// Copies the plain file src (a link is not followed) into dir/name through
// PkgDir: created exclusively and renamed in, owned like dir.
Status copyIntoPackageDir(const std::string& src, const std::string& dir, std::string_view name);

// Writes and starts the script, waits for its run marker. limit is the
// marker's wait (5 s).
Status LaunchSPKUpgrade(const UpgradeLaunch& l, const ScriptTimings& t = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qv::updater
