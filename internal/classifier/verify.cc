// Good-robot checks of one classification pass: answers remembered for a
// while per address, and every lookup of the pass inside one time budget.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/timetext.h"
#include "internal/classifier/classifier.h"

namespace qv::classifier {

VerdictMemory::VerdictMemory(std::chrono::seconds ttl, size_t maxEntries) : ttl_(ttl), max_(maxEntries) {}

std::optional<RDNS> VerdictMemory::Get(const std::string& ip, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second.until || now + ttl_ < it->second.until) {  // expired, or the clock went back
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.result;
}

void VerdictMemory::Put(const std::string& ip, const RDNS& r, TimePoint now) {
  std::lock_guard lock(mu_);
  pending_.erase(ip);
  if (entries_.size() >= max_ && !entries_.contains(ip)) {
    std::erase_if(entries_, [&](const auto& e) { return now >= e.second.until; });
    if (entries_.size() >= max_) entries_.erase(entries_.begin());
  }
  entries_[ip] = Entry{r, now + ttl_};
}

void VerdictMemory::AddPending(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (pending_.size() < max_) pending_.insert(ip);
}

std::vector<std::string> VerdictMemory::Pending() {
  std::lock_guard lock(mu_);
  return {pending_.begin(), pending_.end()};
}

namespace {

// State shared with the workers of one pass; workers the pass stopped
// waiting for keep it alive until they finish.
struct Checks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RDNSCheck> jobs;
  std::vector<std::optional<RDNS>> results;
  size_t next = 0;
  size_t done = 0;
  bool stopped = false;
};

void work(const std::shared_ptr<Checks>& c, const std::shared_ptr<Resolver>& resolver) {
  while (true) {
    size_t i;
    {
      std::lock_guard lock(c->mu);
      if (c->stopped || c->next == c->jobs.size()) return;
      i = c->next++;
    }
    RDNS r = VerifyRDNS(*resolver, c->jobs[i].ip, c->jobs[i].suffixes);
    {
      std::lock_guard lock(c->mu);
      c->results[i] = std::move(r);
      ++c->done;
    }
    c->cv.notify_all();
  }
}

}  // namespace

std::vector<std::optional<RDNS>> verifyWithin(const std::shared_ptr<Resolver>& resolver, std::vector<RDNSCheck> jobs,
                                              std::chrono::milliseconds budget, size_t parallel) {
  auto c = std::make_shared<Checks>();
  c->results.resize(jobs.size());
  c->jobs = std::move(jobs);
  if (c->jobs.empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + budget;
  size_t workers = std::min(parallel, c->jobs.size());
  for (size_t i = 0; i < workers; ++i) {
    try {
      std::thread(work, c, resolver).detach();
    } catch (const std::system_error&) {
      if (i == 0) work(c, resolver);  // no thread to spare: check here, without the budget
      break;
    }
  }
  std::unique_lock lock(c->mu);
  c->cv.wait_until(lock, deadline, [&] { return c->done == c->jobs.size(); });
  c->stopped = true;
  return c->results;
}

}  // namespace qv::classifier
