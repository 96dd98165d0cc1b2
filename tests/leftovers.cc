// Run after every other test: fails when a process of a test's scratch
// folder (internal/proc/testutil.h) still runs after that test ended,
// naming each, and ends them. Only scratch folders of this build tree count,
// and only those whose test process is gone (its id free or taken by a
// program from elsewhere): tests of another build, or still running, are
// left alone.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "internal/proc/testutil.h"

namespace {

using qv::proc::testing::Process;

// Whether pid is a test of the build tree: one of its programs, running.
bool testRuns(pid_t pid, const std::string& tree) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && qv::proc::testing::BuildTreeOf(exe) == tree;
}

// The scratch folders of this build named in text whose test has ended.
std::vector<std::string> endedScratch(const std::string& text, const std::string& prefix, const std::string& tree) {
  std::vector<std::string> out;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t ownerAt = at + prefix.size();
    const size_t dash = text.find('-', ownerAt);
    if (dash == std::string::npos || dash == ownerAt) continue;
    const std::string owner = text.substr(ownerAt, dash - ownerAt);
    if (owner.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(owner.c_str()));
    if (testRuns(pid, tree)) continue;
    // The folder's path: from where the word holding it starts ("-config=/tmp/...").
    const size_t before = text.find_last_of(" =:,", at);
    const size_t begin = before == std::string::npos ? 0 : before + 1;
    const size_t end = std::min(text.find('/', dash), text.size());
    out.push_back(text.substr(begin, end - begin));
  }
  return out;
}

std::vector<std::string> endedScratchOf(const Process& p, const std::string& prefix, const std::string& tree) {
  std::vector<std::string> out;
  for (const std::string* text : {&p.exe, &p.cwd}) {
    for (auto& s : endedScratch(*text, prefix, tree)) out.push_back(std::move(s));
  }
  for (const auto& a : p.args) {
    for (auto& s : endedScratch(a, prefix, tree)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main() {
  const std::string tree = qv::proc::testing::OwnBuildTree();
  if (tree.empty()) {
    std::cerr << "leftovers: not run from a build tree\n";
    return 2;
  }
  const std::string prefix =
      std::string(qv::proc::testing::kScratchPrefix) + qv::proc::testing::BuildTag(tree) + "-";
  auto leftOver = [&](const Process& p) { return !endedScratchOf(p, prefix, tree).empty(); };
  size_t left = 0;
  for (const auto& p : qv::proc::testing::OtherProcesses()) {
    if (p.zombie || !leftOver(p)) continue;
    ++left;
    std::cout << "left running after its test: " << p.Describe() << " (scratch folder "
              << endedScratchOf(p, prefix, tree).front() << ")\n";
  }
  if (left == 0) {
    std::cout << "no test left a process running\n";
    return 0;
  }
  const auto ended = qv::proc::testing::EndProcesses(leftOver);
  std::cout << "ended " << ended.size() << " process(es) left by tests\n";
  return 1;
}
