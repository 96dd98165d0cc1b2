// The set and rule commands: flags, input, tool vetting, then every command
// against the real kernel in a fresh network namespace with the legacy
// iptables tool the helper finds at its fixed places.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quorvane-fw/helper.h"
#include "cmd/quorvane-fw/setcmds.h"
#include "cmd/quorvane-fw/tools.h"
#include "internal/blocker/testutil.h"
#include "internal/fwnames/fwnames.h"
#include "internal/proc/proc.h"

namespace qv::fw {
namespace {

namespace fs = std::filesystem;
using blocker::testing::FreshNetns;

TEST(ParseFlags, Grammar) {
  struct Case {
    std::string word;
    std::vector<std::string> args;
    bool ok;
    std::string type;
    bool v6;
  } cases[] = {
      {"show", {"-type", "hash:net"}, true, "hash:net", false},
      {"show", {"-type", "hash:ip", "-type", "hash:net"}, true, "hash:net", false},
      {"remove", {"-type", "hash:ip", "-6", "-6"}, true, "hash:ip", true},
      {"sync", {"-6", "-type", "hash:net"}, true, "hash:net", true},
      {"retire", {"-type", "hash:net", "-6"}, true, "hash:net", true},
      {"show", {"-type", "hash:net", "-6"}, false, "", false},
      {"ensure", {"-type", "hash:net", "-6"}, false, "", false},
      {"clear", {"-type", "hash:net", "-6"}, false, "", false},
      {"show", {"-type"}, false, "", false},
      {"show", {"-type", "HASH:NET"}, false, "", false},
      {"show", {}, false, "", false},
      {"show", {"-type", "hash:net", "--type"}, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + Join(c.args, " "));
    auto f = parseFlags(c.word, c.args);
    ASSERT_EQ(f.has_value(), c.ok);
    if (!f) continue;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->ipv6, c.v6);
  }
}

std::string lines(size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < from + n; ++i) s += fmt::format("10.{}.{}.{}\n", i >> 16, (i >> 8) & 255, i & 255);
  return s;
}

TEST(ReadTargets, LimitsAndSkips) {
  struct Case {
    std::string name, input;
    std::string err;  // empty: accepted
    size_t entries;
    int skipped;
  } cases[] = {
      {"empty", "", "", 0, 0},
      {"mixed", "10.0.0.0/8\n192.0.2.7\nnot-an-address\n\n  \n", "", 2, 1},
      {"no final line feed", "192.0.2.7", "", 1, 0},
      {"64 bytes", std::string(64, 'x') + "\n", "", 0, 1},
      {"NUL inside a line", std::string("192.0.2.1\0junk\n198.51.100.7\n192.0.2.2\0\n", 39), "", 1, 2},
      {"65 bytes", "192.0.2.1\n" + std::string(65, 'x') + "\n", "reading addresses: a line is longer than 64 bytes", 0,
       0},
      {"65536 then empty lines", lines(65536) + "\n\n", "", 65536, 0},
      {"65536 then one invalid", lines(65536) + "x\n", "more than 65536 addresses", 0, 0},
      // Cut at 4 MiB, the rest would be lost or misread: refused whole.
      {"over 4 MiB", std::string(kMaxInput - 10, '\n') + "192.0.2.1\n192.0.2.2\n",
       "reading addresses: more than 4194304 bytes of input", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    auto t = readTargets(in);
    if (!c.err.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->entries.size(), c.entries);
    EXPECT_EQ(t->skipped, c.skipped);
  }
}

// Standard input that cannot be read (a folder) is an error, not an empty list.
TEST(ReadTargets, ReadErrorIsNotTheEnd) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fdInput buf(fd);
  std::istream in(&buf);
  auto t = readTargets(in);
  ::close(fd);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "reading addresses: Is a directory");
  EXPECT_EQ(in.exceptions(), std::ios::goodbit);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "192.0.2.1\n10.0.0.0/8\n", 21), 21);
  ::close(p[1]);
  fdInput pipeBuf(p[0]);
  std::istream pipeIn(&pipeBuf);
  t = readTargets(pipeIn);
  ::close(p[0]);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->entries.size(), 2u);
}

// A folder beside this test program (root's, not writable by others when
// the tests run as root), so vetting can pass.
// Whether every folder from / down to dir is root's and no one else may
// write it: vetting refuses anything below such a folder.
bool safeFolder(const fs::path& dir) {
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return false;
    }
  }
  return true;
}

class ToolFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "vetting wants root-owned files";
    // Beside the test program, unless the checkout sits below a folder
    // others may write (a clone under /tmp): then in /run.
    fs::path base = fs::read_symlink("/proc/self/exe").parent_path();
    if (!safeFolder(base)) base = "/run";
    if (!safeFolder(base)) GTEST_SKIP() << "no folder here is root's alone all the way up";
    std::string self = (base / "vet-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(self.data()));
    dir_ = self;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

TEST_F(ToolFolder, VettingFollowsLinksAndChecksEveryFolder) {
  std::string good = script("tool", "exit 0\n");
  std::string groupWritable = script("gw", "exit 0\n", 0775);
  ASSERT_EQ(symlink(good.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("gw", (dir_ + "/link-gw").c_str()), 0);
  EXPECT_EQ(*vetted(dir_ + "/link"), good);
  EXPECT_EQ(vetted(dir_ + "/link-gw").error().message(), "writable by non-root");
  EXPECT_EQ(vetted(dir_ + "/missing").error().message(), "No such file or directory");
  EXPECT_EQ(vetted(dir_).error().message(), "not a regular file");
  // A folder others may write: whatever sits below it could be swapped.
  ASSERT_TRUE(fs::create_directory(dir_ + "/open"));
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 01777), 0);
  script("open/tool", "exit 0\n");
  EXPECT_EQ(vetted(dir_ + "/open/tool").error().message(), "folder " + dir_ + "/open writable by non-root");

  // The first candidate that passes is taken; the others' reasons are kept
  // for the error when none does.
  auto t = findIptables({{dir_ + "/link-gw", "iptables"}, {dir_ + "/link", "iptables"}});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->path, dir_ + "/link");
  EXPECT_EQ(t->file, good);
  EXPECT_EQ(t->pre, (std::vector<std::string>{"iptables", "-w", "5"}));
  auto none = findIptables({{dir_ + "/link-gw", ""}, {dir_ + "/missing", ""}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no usable iptables (" + dir_ + "/link-gw: writable by non-root; " + dir_ +
                                        "/missing: No such file or directory)");
  ASSERT_EQ(chown(good.c_str(), 65534, 0), 0);
  EXPECT_EQ(vetted(good).error().message(), "not owned by root");
}

TEST_F(ToolFolder, LockedToolIsTriedFiveTimesOtherFailuresOnce) {
  std::string count = dir_ + "/count";
  std::string tool = script("tool", "[ \"$3\" = --version ] && exit 0\necho x >> " + count +
                                        "\necho \"$0 $*\"\n[ \"$4\" = L ] && exit 4\nexit 2\n");
  ASSERT_EQ(symlink(tool.c_str(), (dir_ + "/multi").c_str()), 0);
  auto t = findIptables({{dir_ + "/multi", ""}});
  ASSERT_TRUE(t);
  static std::atomic<int> pauses;
  pauses = 0;
  retryPause = [] {
    ++pauses;
    return std::chrono::milliseconds(1);
  };
  fs::remove(count);
  auto r = t->run({"-C", "L"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 4);
  // (A script sees the file it runs from as $0, not the name it was given.)
  EXPECT_EQ(r.err, "exit status 4 (" + tool + " -w 5 -C L)");
  EXPECT_EQ(pauses, 5);
  std::ifstream in(count);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\nx\nx\nx\nx\n");
  fs::remove(count);
  r = t->run({"-C", "X"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(pauses, 5);
}

// ---- The real kernel ----

class SetCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/usr/sbin/xtables-legacy-multi", X_OK) != 0) GTEST_SKIP() << "no legacy iptables (Debian iptables)";
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns_->Reason();
    blocker::testing::IP("link set lo up");
  }

  struct Answer {
    int code;
    std::string out, err;
    nlohmann::json json() const { return nlohmann::json::parse(out); }
  };
  Answer fw(std::vector<std::string> args, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    int code = Dispatch(args, out, err, in);
    return {code, out.str(), err.str()};
  }
  // The legacy tool's rules of INPUT.
  std::string input(const std::string& applet = "iptables") {
    proc::Options o;
    o.args = {"/usr/sbin/xtables-legacy-multi", applet, "-S", "INPUT"};
    auto out = proc::Run(o);
    return out ? out->out : "";
  }
  std::unique_ptr<FreshNetns> ns_;
};

constexpr const char* kVia = "/sbin/xtables-legacy-multi";

TEST_F(SetCommandTest, SyncShowEnsureRemoveAnswerExactly) {
  Answer a = fw({"show", "-type", "hash:net"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, std::string(R"({"action":"show","rule":false,"set":"quorvane_block","via":")") + kVia +
                       R"(","removed":0,"added":0,"skipped":0,"count":0,"set_present":false,)"
                       R"("set_error":"The set with the given name does not exist","iface":1,"euid":0,)"
                       R"("error":"cannot check the rule: exit status 2 (iptables v1.8.9 (legacy): Set quorvane_block )"
                       R"x(doesn't exist.)"})x"
                       "\n");
  a = fw({"sync", "-type", "hash:net"}, "10.0.0.0/8\n192.0.2.7\nnot-an-address\n\n");
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, std::string(R"({"action":"sync","rule":false,"set":"quorvane_block","via":")") + kVia +
                       R"(","removed":0,"added":2,"skipped":1,"count":2,"set_present":true,"iface":1,"euid":0})"
                       "\n");
  a = fw({"ensure", "-type", "hash:net"});
  EXPECT_EQ(a.code, 0);
  EXPECT_TRUE(a.json()["rule"]);
  EXPECT_EQ(input(), "-P INPUT ACCEPT\n-A INPUT -m set --match-set quorvane_block src -j DROP\n");
  a = fw({"ensure", "-type", "hash:net"});  // present: no second copy
  EXPECT_EQ(input(), "-P INPUT ACCEPT\n-A INPUT -m set --match-set quorvane_block src -j DROP\n");
  a = fw({"show", "-type", "hash:net"});
  EXPECT_TRUE(a.json()["rule"]);
  EXPECT_EQ(a.json()["count"], 2);
  EXPECT_FALSE(a.json().contains("error"));

  // Three copies: all removed, one at a time; then nothing to remove.
  fw({"remove", "-type", "hash:net"});
  for (int i = 0; i < 3; ++i) fw({"ensure", "-type", "hash:net"}), fw({"sync", "-type", "hash:net"});
  for (int i = 0; i < 2; ++i) {
    proc::Options o;
    o.args = {"/usr/sbin/xtables-legacy-multi", "iptables", "-A", "INPUT", "-m", "set", "--match-set",
              "quorvane_block", "src", "-j", "DROP"};
    ASSERT_TRUE(proc::Run(o)->Success());
  }
  a = fw({"remove", "-type", "hash:net"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.json()["removed"], 3);
  EXPECT_FALSE(a.json()["rule"]);
  EXPECT_EQ(fw({"remove", "-type", "hash:net"}).json()["removed"], 0);
  EXPECT_EQ(input(), "-P INPUT ACCEPT\n");

  // Empty input empties the set, which stays.
  a = fw({"sync", "-type", "hash:net"});
  EXPECT_EQ(a.json()["count"], 0);
  EXPECT_TRUE(a.json()["set_present"]);
}

TEST_F(SetCommandTest, SyncEdgesAndLimits) {
  // IPv4 lines into the IPv6 set: each refused by the kernel and skipped.
  Answer a = fw({"sync", "-type", "hash:net", "-6"}, "192.0.2.1\n2001:db8::/32\n");
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.json()["set"], "quorvane_block6");
  EXPECT_EQ(a.json()["added"], 1);
  EXPECT_EQ(a.json()["skipped"], 1);
  // A repeat counts as added twice; hash:ip stores each address of a network.
  a = fw({"sync", "-type", "hash:ip"}, "192.0.2.7\n192.0.2.7\n198.51.100.0/30\n");
  EXPECT_EQ(a.json()["set"], "quorvane_block_ip");
  EXPECT_EQ(a.json()["added"], 3);
  EXPECT_EQ(a.json()["count"], 5);

  // Refused input touches nothing.
  a = fw({"sync", "-type", "hash:net"}, lines(65536) + "x\n");
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.out, R"({"action":"sync","rule":false,"set":"quorvane_block","removed":0,"added":0,"skipped":0,)"
                   R"("iface":1,"euid":0,"error":"more than 65536 addresses"})"
                   "\n");
  EXPECT_FALSE(ipsetnl::Count("quorvane_block"));
  a = fw({"sync", "-type", "hash:net"}, std::string(65, '1') + "\n");
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.json()["error"], "reading addresses: a line is longer than 64 bytes");
  a = fw({"sync", "-type", "hash:net"}, lines(65536) + "\n");
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.json()["count"], 65536);
}

TEST_F(SetCommandTest, ProbeRetireClear) {
  Answer a = fw({"probe", "-type", "hash:ip"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, std::string(R"({"action":"probe","rule":false,"set":"","via":")") + kVia +
                       R"(","removed":0,"added":0,"skipped":0,"type":"hash:ip","iface":1,"euid":0})"
                       "\n");
  EXPECT_FALSE(ipsetnl::Count("quorvane_fwprobe"));

  // Every set of both types and families, with their staging sets.
  for (const auto& n : fwnames::AllNames()) {
    bool v6 = n.find('6') != std::string::npos;
    ASSERT_TRUE(ipsetnl::Create(n, n.ends_with("_ip") ? "hash:ip" : "hash:net", v6 ? ipsetnl::kInet6 : ipsetnl::kInet));
  }
  fw({"ensure", "-type", "hash:ip"});
  a = fw({"retire", "-type", "hash:net", "-6"});
  EXPECT_EQ(a.code, 0);
  // Five of six: the hash:ip IPv4 set is still referenced by the IPv4
  // rule, which the IPv6 tool cannot delete.
  EXPECT_EQ(a.json()["removed"], 5);
  EXPECT_TRUE(ipsetnl::Count("quorvane_block_ip"));
  a = fw({"retire", "-type", "hash:net"});
  EXPECT_EQ(a.json()["removed"], 1);
  EXPECT_TRUE(ipsetnl::Count("quorvane_block"));
  EXPECT_TRUE(ipsetnl::Count("quorvane_block_temp"));
  EXPECT_FALSE(ipsetnl::Count("quorvane_block_ip"));
  EXPECT_EQ(input(), "-P INPUT ACCEPT\n");

  fw({"ensure", "-type", "hash:net"});
  a = fw({"clear", "-type", "hash:ip"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.json()["removed"], 2);
  EXPECT_EQ(input(), "-P INPUT ACCEPT\n");
  for (const auto& n : fwnames::AllNames()) EXPECT_FALSE(ipsetnl::Count(n)) << n;
}

TEST_F(SetCommandTest, PacketsFromTheSetAreDroppedWhileTheRuleStands) {
  using blocker::testing::connects;
  for (const char* a : {"192.0.2.1", "192.0.2.66", "192.0.2.77"}) blocker::testing::IP(std::string("addr add ") + a + "/32 dev lo");
  blocker::testing::Listening server(AF_INET, "192.0.2.1");
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(fw({"sync", "-type", "hash:net"}, "192.0.2.64/30\n").code, 0);
  EXPECT_TRUE(connects(AF_INET, "192.0.2.66", "192.0.2.1", server.port())) << "no rule yet";
  ASSERT_EQ(fw({"ensure", "-type", "hash:net"}).code, 0);
  EXPECT_FALSE(connects(AF_INET, "192.0.2.66", "192.0.2.1", server.port()));
  EXPECT_TRUE(connects(AF_INET, "192.0.2.77", "192.0.2.1", server.port()));
  ASSERT_EQ(fw({"remove", "-type", "hash:net"}).code, 0);
  EXPECT_TRUE(connects(AF_INET, "192.0.2.66", "192.0.2.1", server.port()));
}

TEST_F(SetCommandTest, FrameOrder) {
  // Valid flags and a usable tool: an unknown word is a usage error.
  Answer a = fw({"frobnicate", "-type", "hash:net"});
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, kUsage);
  a = fw({"show", "-type", "hash:net", "-6"});
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.out, "");
  a = fw({"version"});
  EXPECT_EQ(a.code, 0);
  EXPECT_TRUE(a.out.starts_with("quorvane-fw ")) << a.out;
  EXPECT_TRUE(a.out.ends_with(" iface=1 euid=0\n")) << a.out;
  // The package words go to their own commands, which take no set flags.
  for (const char* w : {"install", "svc", "cgroup-detach"}) {
    a = fw({w, "-type", "hash:net"});
    EXPECT_EQ(a.code, 2) << w;
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, kUsage);
  }
}

}  // namespace
}  // namespace qv::fw
