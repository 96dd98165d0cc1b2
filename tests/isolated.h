// Runs a built program the way the installer and block check tests need it:
// in a mount and network namespace of its own (root only), with an empty
// /var/log filled from a folder, optionally as another user, with the given
// standard input and extra mounts set up first.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proc/proc.h"

namespace qv::testing {

struct Ran {
  int code = -1;
  std::string out;
};

struct Isolated {
  std::string varlog;                // copied into the empty /var/log
  std::string setup;                 // shell commands run first (after /var/log is mounted)
  std::vector<std::string> as;       // a prefix that runs the program as another user
  std::optional<std::string> input;  // standard input
  std::string dir;                   // working directory

  Ran run(const std::string& bin, std::vector<std::string> args) const {
    std::vector<std::string> argv = {"unshare", "-m", "-n", "/bin/sh", "-c",
                                     "mount -t tmpfs -o mode=0755 tmpfs /var/log && cp -a \"$0\"/. /var/log/ && " +
                                         (setup.empty() ? std::string() : setup + " && ") +
                                         "ip link set lo up && exec \"$@\"",
                                     varlog};
    argv.insert(argv.end(), as.begin(), as.end());
    argv.push_back(bin);
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = proc::Environ();
    proc::UnsetEnv(env, "QUORVANE_CONFIG");
    proc::SetEnv(env, "TZ", "UTC");
    auto r = proc::Run({.args = argv, .stdinData = input, .env = env, .dir = dir, .timeout = std::chrono::seconds(120),
                        .mergeStderr = true});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_FALSE(r->timedOut);
    return {r->exitCode, r->out};
  }
};

}  // namespace qv::testing
