// The historical-scan pages: the page with its progress screen and report,
// the status answer it polls, and the start, cancel, apply and clear actions.
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/blocker/blocker.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"
#include "internal/web/pages.h"
#include "internal/web/seedrun.h"

namespace qv::web {

namespace {

constexpr int64_t kFindingsPerPage = 50;

// A progress record of the phase alone, every count zero.
seed::Progress phaseOnly(std::string phase) {
  seed::Progress p;
  p.Phase = std::move(phase);
  return p;
}

// Whole seconds, rounded down; 0 before the first start.
int64_t elapsedSeconds(const std::optional<TimePoint>& started) {
  if (!started) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(Now() - *started).count();
}

}  // namespace

// ---------------------------------------------------------------- runner

SeedRunner::SeedRunner(Scan scan, std::function<void()> afterBlocks)
    : scan_(std::move(scan)), afterBlocks_(std::move(afterBlocks)) {}

// Close comes first so that a running scan has been asked to stop before the join waits for it;
// the join also waits out a firewall sync still under way in the task.
SeedRunner::~SeedRunner() {
  Close();
  if (thread_.joinable()) thread_.join();
}

// Final and without waiting: closing_ is not reset, so later calls of Start return false. The stop
// is requested outside mu_ because stop callbacks run on the requesting thread, and the scan's own
// progress reports need mu_.
void SeedRunner::Close() {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // A copied stop_source shares its stop state, so the copy still works if the task resets
    // cancel_ in between.
    cancel = cancel_;
  }
  if (cancel) cancel->request_stop();
}

// Returns false when a scan runs or the runner is closing. idle_ is taken before mu_ and held to
// the end, so a start waits for the work of WhileIdle to finish and the thread handover below has
// one caller at a time.
bool SeedRunner::Start(bool dryRun) {
  std::lock_guard idle(idle_);
  std::stop_source source;
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (running_ || closing_) return false;
    running_ = true;
    started_ = Now();
    // The old result goes as soon as a new scan starts, so an earlier preview can no longer be
    // applied, even if the new scan fails or is cancelled.
    result_.reset();
    err_.clear();
    stopped_ = false;
    // Set together with running_, so a Cancel or Close that arrives before the thread exists still
    // reaches it: the token is then already stopped.
    cancel_ = source;
    progress_ = phaseOnly("scanning");
    // Moved out so that the join happens without mu_; status requests keep getting answers while
    // the old task finishes.
    previous = std::move(thread_);
  }
  // The previous task has ended its scan; it may still be in its firewall
  // sync. Only this caller can be here while running_ is set.
  if (previous.joinable()) previous.join();
  // The lambda takes no stop token, so the one a jthread makes for itself goes unused. The scan
  // listens to source alone, which is why Close has to signal it.
  thread_ = std::jthread([this, stop = source.get_token(), dryRun] { task(stop, dryRun); });
  return true;
}

// Runs fn and returns true, or returns false without calling it while a scan runs. Holding idle_
// keeps Start out until fn returns. mu_ is released first because fn may call Preview and
// MarkApplied, which lock it themselves; fn must not call Start or WhileIdle, which need idle_.
bool SeedRunner::WhileIdle(const std::function<void()>& fn) {
  std::lock_guard idle(idle_);
  {
    std::lock_guard lock(mu_);
    if (running_) return false;
  }
  fn();
  return true;
}

// A request, not a wait: running_ stays true until the scan returns. False means there was no scan
// to cancel.
bool SeedRunner::Cancel() {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (!cancel) return false;
  cancel->request_stop();
  return true;
}

SeedRunner::State SeedRunner::Snapshot() const {
  std::lock_guard lock(mu_);
  // Copied under one lock so that the fields belong to the same moment. The result is shared, not
  // duplicated.
  return {running_, started_, progress_, result_, err_, stopped_};
}

std::shared_ptr<const seed::Result> SeedRunner::Preview() const {
  std::lock_guard lock(mu_);
  // A result whose blocks are already written has DryRun false, so neither an applying scan nor an
  // applied preview can be applied again.
  if (running_ || !result_ || !result_->DryRun) return nullptr;
  return result_;
}

void SeedRunner::MarkApplied(int inserted) {
  std::lock_guard lock(mu_);
  if (!result_) return;
  // The result is replaced by a changed copy instead of being edited, because a Snapshot taken
  // earlier may still be reading the old object without a lock.
  auto applied = std::make_shared<seed::Result>(*result_);
  applied->DryRun = false;
  applied->Blocked = inserted;
  result_ = std::move(applied);
}

void SeedRunner::task(std::stop_token stop, bool dryRun) {
  auto result = std::make_shared<seed::Result>();
  const Status ran = scan_(
      stop, dryRun,
      [this](const seed::Progress& p) {
        // Called on the scan thread; the lock is held just for the copy, so a page can read the
        // progress between reports.
        std::lock_guard lock(mu_);
        progress_ = p;
      },
      *result);
  bool sync = false;
  {
    std::lock_guard lock(mu_);
    // running_ falls in the same locked section that records the outcome, so a reader never sees a
    // finished scan without its result, error or cancelled state.
    running_ = false;
    finished_ = Now();
    cancel_.reset();
    // The scan's own answer counts, not the stop request: a scan that completed before it noticed
    // the stop is recorded as done.
    if (!ran && Is(ran.error(), seed::kScanCancelled)) {
      stopped_ = true;
      progress_ = phaseOnly("cancelled");
      log::Line(closing_ ? "INFO seed scan cancelled: the console is stopping" : "INFO seed scan cancelled by operator");
    } else if (!ran) {
      err_ = ran.error().message();
      // Unlike the other two endings, a failure keeps the counts of the last progress report and
      // changes just the phase and the error text.
      progress_.Phase = "error";
      progress_.Error = err_;
    } else {
      // Rebuilt from the result, so the final counts do not depend on when the last report came.
      // Fields not copied here, such as the current file, return to their defaults.
      progress_ = phaseOnly("done");
      progress_.FilesScanned = result->FilesScanned;
      progress_.FilesSkipped = result->FilesSkipped;
      progress_.LinesParsed = result->LinesParsed;
      progress_.StagedRows = result->StagedRows;
      progress_.Blocked = result->Blocked;
      progress_.StatisticsOnly = result->StatisticsOnly;
      // Worked out before result is moved away. A preview, or a scan that blocked nothing, leaves
      // the firewall alone.
      sync = !dryRun && result->Blocked > 0;
      result_ = std::move(result);
    }
  }
  // Called without mu_ so that a slow firewall sync does not hold up status answers. The scan
  // already counts as finished here.
  if (sync && afterBlocks_) afterBlocks_();
}

// ---------------------------------------------------------------- status

std::string EscapeJSONMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string seedStatusJSON(const SeedRunner::State& st) {
  // Keys in alphabetical order; the progress record keeps its own order.
  nlohmann::ordered_json j;
  const auto& res = st.result;
  // Keys that need a result are left out until a scan has succeeded. An ordered_json keeps
  // insertion order, so these tests are spread out to hold the alphabetical order.
  if (res) j["blocked"] = res->Blocked;
  if (res) j["dry_run"] = res->DryRun;
  j["elapsed"] = elapsedSeconds(st.started);
  j["error"] = st.err;
  if (res) {
    // Starts as null, and push_back turns it into an array, so a result without findings is sent
    // as null and not as an empty list.
    nlohmann::ordered_json findings = nullptr;
    for (const auto& f : res->Findings) findings.push_back(f);
    j["findings"] = std::move(findings);
  }
  j["progress"] = st.progress;
  j["running"] = st.running;
  if (res) {
    j["statistics_only"] = res->StatisticsOnly;
    j["truncated"] = res->Truncated.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(res->Truncated);
  }
  // File names need not be UTF-8: bytes that are not become U+FFFD.
  return EscapeJSONMarkup(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

void HandlerContext::SeedStatus(const Request&, Response& w) const {
  w.status = 200;
  w.set_content(seedStatusJSON(seeds->Snapshot()), "application/json");
}

// ---------------------------------------------------------------- page

SeedPager seedPager(size_t findings, std::string_view p) {
  SeedPager pg;
  // Rounds up, with one page at least: 120 findings give (120 + 49) / 50 = 3, and none give 49 /
  // 50 = 0, raised to 1.
  pg.Pages = std::max<int64_t>(1, (static_cast<int64_t>(findings) + kFindingsPerPage - 1) / kFindingsPerPage);
  // Limited before the multiplications below, which a huge page number would overflow.
  pg.Page = std::min(PageArg(p), pg.Pages);
  pg.From = static_cast<size_t>((pg.Page - 1) * kFindingsPerPage);
  // Half-open range: page 3 of 120 findings runs from 100 up to, not including, min(120, 150) =
  // 120.
  pg.To = std::min(findings, static_cast<size_t>(pg.Page * kFindingsPerPage));
  return pg;
}

void HandlerContext::SeedPage(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  auto t = [&](std::string_view key) { return i18n::T(lang, key); };
  // One snapshot serves the whole page, so a scan ending meanwhile cannot make its parts disagree.
  const SeedRunner::State st = seeds->Snapshot();
  // If the count cannot be read it is taken as 0, which leaves out the revert action but still
  // draws the page.
  const int64_t seeded = seed::Revertible(*rdb).value_or(0);
  const auto& res = st.result;
  PageData d;
  d.Flag("Running", st.running);
  d.Flag("Result", res != nullptr);
  d.Set("ScanError", st.err);
  d.Set("ScanErrorText", i18n::Tf(lang, "掃描失敗：%v", st.err));
  d.Flag("Cancelled", st.stopped);
  d.Flag("NeverRun", !st.running && !res && st.err.empty() && !st.stopped);
  // Blocks that can still be reverted are enough to show the report, even when this runner holds
  // no result, for example after a restart.
  d.Flag("ShowReport", !st.running && (res || !st.err.empty() || st.stopped || seeded > 0));
  d.Set("ClearLabel", i18n::Tf(lang, "還原此次掃描的封鎖（%v）", webui::FormatNum(seeded)));
  d.Flag("HasSeeded", seeded > 0);
  d.Set("Elapsed", std::to_string(elapsedSeconds(st.started)));
  // Progress as it stands when the page is drawn; the script takes over.
  d.Set("Phase", st.progress.Phase);
  d.Set("CurrentFile", st.progress.CurrentFile);
  d.Set("FilesScanned", webui::FormatNum(int64_t{st.progress.FilesScanned}));
  d.Set("LinesParsed", webui::FormatNum(st.progress.LinesParsed));
  d.Set("StagedRows", webui::FormatNum(st.progress.StagedRows));
  d.Set("StatusHref", ui.URL("/seed/status"));
  d.Set("StartHref", ui.URL("/seed/start"));
  d.Set("CancelHref", ui.URL("/seed/cancel"));
  d.Set("ApplyHref", ui.URL("/seed/apply"));
  d.Set("ClearHref", ui.URL("/seed/clear"));
  d.Set("SeedHref", ui.URL("/seed"));
  d.Set("DashboardHref", ui.URL("/dashboard"));
  for (auto [key, text] : {std::pair{"PhaseScanning", "正在讀取日誌…"}, {"PhaseDetecting", "正在回放偵測規則…"},
                           {"PhaseApplying", "正在建立封鎖…"}, {"PhaseDone", "掃描完成"}, {"PhaseError", "掃描失敗"}}) {
    d.Set(key, t(text));
  }
  if (res) {
    const SeedPager pg = seedPager(res->Findings.size(), webui::QueryValue(r, "p"));
    d.Flag("DryRun", res->DryRun);
    d.Set("Blocked", webui::FormatNum(int64_t{res->Blocked}));
    d.Set("ApplyLabel", i18n::Tf(lang, "直接套用這些封鎖（%v）", webui::FormatNum(int64_t{res->Blocked})));
    d.Set("StatisticsOnly", webui::FormatNum(int64_t{res->StatisticsOnly}));
    d.Set("ResFilesScanned", webui::FormatNum(int64_t{res->FilesScanned}));
    d.Set("ResLinesParsed", webui::FormatNum(res->LinesParsed));
    d.Flag("CanApply", res->DryRun && res->Blocked > 0);
    for (const auto& msg : res->Truncated) d.lists["Truncated"].push_back(PageData().Set("Text", msg));
    d.Flag("HasRows", pg.To > pg.From);
    d.Set("Page", std::to_string(pg.Page));
    d.Set("TotalPages", std::to_string(pg.Pages));
    d.Flag("Pager", pg.Pages > 1);
    const std::string self = ui.URL("/seed") + "?p=";
    // An empty address means there is no such page to link to.
    d.Set("PrevHref", pg.Page >= 2 ? self + std::to_string(pg.Page - 1) : "");
    d.Set("NextHref", pg.Page < pg.Pages ? self + std::to_string(pg.Page + 1) : "");
    // Positions are shown from 1 while From counts from 0: page 2 of 120 has From 50 and To 100,
    // shown as 51–100.
    d.Set("RangeText", i18n::Tf(lang, "顯示第 %d–%d 筆，共 %d 筆", static_cast<int64_t>(pg.From + 1),
                                static_cast<int64_t>(pg.To), static_cast<int64_t>(res->Findings.size())));
    for (size_t i = pg.From; i < pg.To; ++i) {
      const seed::Finding& f = res->Findings[i];
      PageData row;
      row.Set("IP", f.IP).Set("Rule", f.RuleCode).Set("RuleName", t(RuleName(f.RuleCode)));
      row.Set("Severity", f.Severity).Set("SeverityLabel", t(f.Severity));
      for (const auto& label : SourceLabels(f.Source)) row.lists["Sources"].push_back(PageData().Set("Label", t(label)));
      row.Set("AgeDays", std::to_string(f.AgeDays));
      // Any action other than the two named ones is shown as too old to block.
      row.Set("Action", t(f.Action == "block"         ? "封鎖"
                          : f.Action == "block_short" ? "封鎖（短租約，證據較舊）"
                                                      : "不封鎖（證據過舊）"));
      d.lists["Rows"].push_back(std::move(row));
    }
  }
  render(w, r, "seed", t("掃描歷史日誌"), std::move(d));
}

// ---------------------------------------------------------------- actions

void HandlerContext::seedAudit(const Request& r, std::string_view action, std::string_view target) const {
  // Without a session the user id is stored as NULL. The insert's status is dropped: the audited
  // action has already happened and is not undone for a missing row.
  auto s = ui.SessionOf(r);
  (void)db->Exec("INSERT INTO audit_log (user_id, action, target, client_ip) VALUES (?, ?, ?, ?)",
                 {s ? std::optional<int64_t>(s->UserID) : std::nullopt, std::string(action), std::string(target),
                  webui::ClientIP(r)});
}

void HandlerContext::SeedStart(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/seed");
  if (!s) return;
  const std::string mode = webui::FormValue(r, "mode");
  // Only the exact text "preview" makes a dry run; any other mode starts a scan that writes
  // blocks. Start returns while the scan goes on in its own thread, and a refused start leaves no
  // audit row.
  if (!seeds->Start(mode == "preview")) {
    s->Fail("已有一個掃描正在執行");
  } else {
    seedAudit(r, "seed_scan", mode);
  }
  ui.Redirect(w, r, "/seed");
}

void HandlerContext::SeedCancel(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/seed");
  if (!s) return;
  seeds->Cancel();
  s->Flash("已要求停止掃描");
  ui.Redirect(w, r, "/seed");
}

void HandlerContext::SeedApply(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/seed");
  if (!s) return;
  // The preview is taken and its blocks written while no scan can start, so
  // a new scan never finds them half written nor has its result marked
  // applied. While a scan runs there is no preview.
  std::shared_ptr<const seed::Result> preview;
  qv::Result<int> inserted = 0;
  seeds->WhileIdle([&] {
    preview = seeds->Preview();
    if (!preview) return;
    inserted = seed::Apply(*db, preview->Findings, Now());
    // Marked only after a successful write, so a failed apply leaves the preview in place for
    // another try.
    if (inserted) seeds->MarkApplied(*inserted);
  });
  // Covers both refusals: a running scan, where the function above was not called, and an idle
  // runner without a preview.
  if (!preview) {
    s->Fail("沒有可套用的預覽結果，請先執行預覽");
    return ui.Redirect(w, r, "/seed");
  }
  if (!inserted) {
    s->Fail("套用失敗：%v", {inserted.error()});
    return ui.Redirect(w, r, "/seed");
  }
  // The blocks are already in the database, so a failed sync is logged and the apply still counts
  // as done.
  if (auto st = blocker::SyncFirewall(*db, cfg); !st) {
    log::Printf("WARN firewall sync after seed apply: {}", st.error().message());
  }
  s->Flash("已套用 %d 個封鎖", {*inserted});
  seedAudit(r, "seed_apply", std::to_string(*inserted));
  log::Printf("INFO applied {} seeded block(s) from preview", *inserted);
  ui.Redirect(w, r, "/seed");
}

void HandlerContext::SeedClear(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/seed");
  if (!s) return;
  // A running applying scan would write new seed blocks right after this
  // clear reported them gone: none may run, nor start, while it clears.
  qv::Result<seed::Cleared> removed = seed::Cleared{};
  if (!seeds->WhileIdle([&] { removed = seed::Clear(*db); })) {
    s->Fail("已有一個掃描正在執行");
    return ui.Redirect(w, r, "/seed");
  }
  if (!removed) {
    s->Fail("還原失敗：%v", {removed.error()});
    return ui.Redirect(w, r, "/seed");
  }
  if (auto st = blocker::SyncFirewall(*db, cfg); !st) {
    log::Printf("WARN firewall sync after seed clear: {}", st.error().message());
  }
  if (removed->Kept > 0) {
    s->Flash("已還原掃描建立的封鎖，保留 %d 個之後經人工變更或再次封鎖的位址", {removed->Kept});
    log::Printf("INFO removed {} seeded block(s) via console, kept {} changed by hand or blocked again since",
                removed->Removed, removed->Kept);
  } else {
    s->Flash("已還原掃描建立的封鎖");
    log::Printf("INFO removed {} seeded block(s) via console", removed->Removed);
  }
  seedAudit(r, "seed_clear", "");
  ui.Redirect(w, r, "/seed");
}

// The runner keeps hc as a plain pointer and uses its database and configuration from the scan
// thread, so hc must outlive the runner. A scan passed in replaces the real one.
std::shared_ptr<SeedRunner> newSeedRunner(const HandlerContext* hc, decltype(Env::seedScan) scan) {
  if (!scan) {
    scan = [](std::stop_token stop, store::DB& db, const config::Config& cfg, bool dryRun,
              const seed::ProgressFn& progress, seed::Result& out) {
      return seed::Run(stop, db, cfg, 0, dryRun, 0, progress, out);
    };
  }
  auto run = [hc, scan](std::stop_token stop, bool dryRun, const seed::ProgressFn& progress, seed::Result& out) {
    return scan(stop, *hc->db, hc->cfg, dryRun, progress, out);
  };
  return std::make_shared<SeedRunner>(std::move(run), [hc] {
    if (auto st = blocker::SyncFirewall(*hc->db, hc->cfg); !st) {
      log::Printf("WARN firewall sync after seed: {}", st.error().message());
    }
  });
}

}  // namespace qv::web
