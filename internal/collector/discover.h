// Internals of the collection pass's discovery steps, shared by their files
// and tests: the scan roots and their candidate files (discover.cc), content
// sniffing with its process-wide cache and the duplicate-file test
// (sniff.cc), the web-log completeness check (weblog.cc) and the proxy
// attribution that follows it (attribution.cc).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/collector/pass.h"
#include "internal/config/config.h"
#include "internal/store/store.h"
#include "internal/webproc/webproc.h"

namespace qv::collector {

// ---- scan roots (discover.cc) ----

// One directory to search and the pattern its files' names must match.
struct scanRoot {
  std::string dir;
  std::string glob;
  bool operator==(const scanRoot&) const = default;
};

// The built-in roots, always first. Tests point them at folders of their own.
inline std::vector<scanRoot> g_builtinRoots = {{"/var/log", "*"}, {"/var/log/mysql", "*"}};

// Sniffs per pass (files judged by content without a usable cached verdict);
// 0: no limit. See SetSniffBudget in collect.h.
inline constexpr int kServiceSniffBudget = 40;

// The settings row name when it exists (even empty), else [section] key of
// the file. db may be null.
std::string settingOrConfig(store::DB* db, const config::Config& cfg, std::string_view name, std::string_view section,
                            std::string_view key);
// "dir[:pattern], ..." in the order written; a colon at position 0 or 1 does
// not split (C:x is a directory).
std::vector<scanRoot> parseScanDirs(std::string_view text);
// The roots of this pass; none when collection is switched off.
std::vector<scanRoot> scanRootsFor(store::DB* db, const config::Config& cfg);
// The root's own files, then those one level down, compressed names and
// names the pattern refuses left out. The error is the root's listing error.
Result<std::vector<std::string>> candidatesIn(const std::string& dir, const std::string& glob);
// Whether a base name looks like a log family this program parses.
bool nameLooksParsable(std::string_view name);
// Shell file-name matching of a whole name; a malformed pattern matches nothing.
bool matchName(std::string_view pattern, std::string_view name);
// The off words of [collector] scanning and auth_log_paths (lower-cased).
bool isOffWord(std::string_view lowered);

// ---- content sniffing (sniff.cc) ----

enum sniffKind { sniffNone = 0, sniffApache = 1, sniffNginx = 2, sniffAuth = 3 };

// Event identity text -> the event's time, of an authentication log's sample.
using authKeys = std::unordered_map<std::string, TimePoint>;

// One verdict about one file.
struct sniffResult {
  sniffKind kind = sniffNone;
  std::shared_ptr<const authKeys> keys;  // only for sniffAuth; shared with cached copies
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;      // the size examined when the verdict was made
  std::string path;
  int score = 0;         // sample lines of the winning kind
  std::optional<Error> openErr;  // set only for a permission refusal
  bool sampled = false;  // the verdict rests on a sample of lines
  bool wholeFile = false;  // ... and that sample was the whole file
  // Set by the pass, never cached: the file already has a stored offset, so
  // some of its events may be stored (see dropDuplicates).
  bool followed = false;
};

inline constexpr int64_t kTailSample = 1 << 20;
inline constexpr size_t kSampleLines = 2000;
inline constexpr int kMinKindLines = 5;
inline constexpr double kContainment = 0.9;

// The process-wide cache of verdicts by (device, inode).
class sniffCache {
 public:
  // The cached verdict while the file has not shrunk. A "none" verdict whose
  // sample was the whole file is not reused once the file has grown: a log
  // rotated moments before its first sniff must be judged again.
  std::optional<sniffResult> get(uint64_t dev, uint64_t ino, int64_t size) const;
  void put(const sniffResult& v);
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, sniffResult> m_;
};
sniffCache& theSniffCache();

bool isCompressed(std::string_view name);
// The last non-blank lines (at most 2000) of the last 1 MiB of the file; none
// for an empty file or one holding a NUL byte.
Result<std::vector<std::string>> tailSample(const std::string& path);
// The verdict on a file; st is the caller's examination (links followed).
sniffResult sniffFile(const std::string& path, const struct stat& st);
sniffResult sniffLines(const std::vector<std::string>& lines, const std::string& path);
// The verdict on data readable only from its start (a decompressed rotation):
// at most 1 MiB and 2000 non-blank lines from the beginning; never fails.
// Size and identity stay 0.
class LogStream;
sniffResult sniffReader(LogStream& s, const std::string& path);

std::pair<TimePoint, TimePoint> bounds(const authKeys& keys);
std::pair<TimePoint, TimePoint> windowOverlap(const authKeys& a, const authKeys& b);
// Whether a is a copy of b: of a's events in the period both cover, at least
// 90% (and at least one) are also b's.
bool containedIn(const sniffResult& a, const sniffResult& b);
// Of two mutual copies, whether a is the one to keep.
bool preferred(const sniffResult& a, const sniffResult& b);
// Splits verdicts into those to read and copies of another (input order kept).
// A copy that has never been read is dropped in favour of one already
// followed, whichever of the two holds more: read from its start, it would
// store again the events the other has given. Between two followed copies,
// or two new ones, the usual choice holds.
std::pair<std::vector<sniffResult>, std::vector<sniffResult>> dropDuplicates(const std::vector<sniffResult>& list);

// ---- web-log completeness (weblog.cc) ----

using procScan = webproc::Scan;

// Where the process information comes from.
class procSource {
 public:
  virtual ~procSource() = default;
  virtual bool available() = 0;
  virtual procScan scan() = 0;
};

// The host's /proc.
class linuxProcSource : public procSource {
 public:
  bool available() override;
  procScan scan() override;
};

// Test seams: the process source a pass uses (null: /proc), and the helper's
// path and run.
inline procSource* g_procSource = nullptr;
inline std::function<std::string()> g_helperPath;
inline std::function<Result<std::string>(const std::string& path)> g_runHelper;

inline constexpr auto kHelperTimeout = std::chrono::seconds(20);

void runWebDiscovery(store::DB& db, const config::Config& cfg, procSource& src, const std::vector<int64_t>& ingested);
procScan maybeAskHelper(const procScan& scan);
std::pair<procScan, bool> askHelperForFDs(const procScan& scan);
std::string helperPath();
Result<std::string> runHelper(const std::string& path);
// The helper's answer as a scan; an error when it is not one JSON object of
// the report's shape.
Result<procScan> decodeHelperReport(std::string_view out);
// The access logs among paths (sorted) and the number of other files.
std::pair<std::vector<std::string>, int> hostPathsFrom(const std::vector<std::string>& paths);
Result<std::vector<int64_t>> ingestedInodes(store::DB& db);
void recordAdvance(store::DB& db, const std::vector<int64_t>& ingested);

struct weblogDecision {
  std::string state;         // "S0".."S3"
  std::string completeness;  // "known" or "unknown"
};
weblogDecision decide(const procScan& scan, bool available, size_t missing, size_t reading);
Status writeWeblogState(store::DB& db, const weblogDecision& d, int64_t missing);
Status writeSetting(store::DB& db, std::string_view name, std::string_view value);

// ---- proxy attribution (attribution.cc) ----

struct vhostAttribution {
  std::string vhost;
  int64_t total = 0;
  int64_t unblockable = 0;
  std::string topAddr;
  int64_t topCount = 0;
  double ratio() const { return total == 0 ? 0.0 : static_cast<double>(unblockable) / static_cast<double>(total); }
  int percent() const { return static_cast<int>(ratio() * 100 + 0.5); }
};

inline constexpr int64_t kAttributionMinRows = 50;

// The standing-warning keys of a proxied host and the advice that goes with it.
inline constexpr std::string_view kKeyProxied =
    "網站 %s 的存取紀錄裡，%d 筆中有 %d 筆（%d%%）來自不可封鎖的位址（其中最多的是 %s，%d "
    "筆）——這台主機前面有一層代理，紀錄下來的是代理的位址而不是訪客的。這些請求不可能觸發任何偵測。";
inline constexpr std::string_view kKeyAdviceNginx =
    "請在 nginx 設定 real_ip_module（set_real_ip_from 指向那層代理，real_ip_header 指定標頭），讓紀錄寫入訪客的位址。";
inline constexpr std::string_view kKeyAdviceApache =
    "請在 Apache 啟用 mod_remoteip（RemoteIPHeader 與 RemoteIPTrustedProxy），讓紀錄寫入訪客的位址。";
inline constexpr std::string_view kKeyAdviceOther = "請設定這個網頁伺服器改記錄訪客的真實位址，而不是前一層代理的位址。";


void runAttribution(store::DB& db, const config::Config& cfg, std::string_view state,
                    const std::vector<std::string>& webProcs);
Result<std::vector<vhostAttribution>> attributionScan(store::DB& db, std::chrono::nanoseconds window);
// "proxied" (offender set), "ok" or "unknown".
std::string classifyAttribution(const std::vector<vhostAttribution>& tallies, double threshold,
                                const vhostAttribution** offender);
std::string_view adviceFor(const std::vector<std::string>& webProcs);
void clearProxiedBanner();

}  // namespace qv::collector
