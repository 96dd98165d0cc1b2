// Keeps every test of this package off the host: no built-in scan root (the
// tests that need them name folders of their own), no processes, no helper.
#include <gtest/gtest.h>

#include "internal/collector/discover.h"

namespace qv::collector {
namespace {

class NoProcesses : public procSource {
 public:
  bool available() override { return true; }
  procScan scan() override { return {}; }
};

class Isolation : public ::testing::Environment {
 public:
  void SetUp() override {
    g_builtinRoots.clear();
    g_procSource = &none_;
    g_helperPath = [] { return std::string(); };
  }

 private:
  NoProcesses none_;
};

const auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new Isolation);

}  // namespace
}  // namespace qv::collector
