// Test helpers for packages that need a real database file.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/proc/testutil.h"
#include "internal/store/store.h"

namespace qv::store::testing {

// A fresh, empty folder for one test, removed at the end together with
// every process still running in it or started on what it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = proc::testing::ScratchTemplate(::testing::TempDir());
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    proc::testing::EndProcesses([this](const proc::testing::Process& p) { return p.Touches(path_); });
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Opens (creating and migrating) a database in dir; fails the test on error.
inline std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = Open(path);
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().message();
    return nullptr;
  }
  return std::move(*db);
}

// The first column of the first row as text ("" for no row or NULL).
inline std::string Scalar(DB& db, std::string_view sql, const Args& args = {}) {
  auto v = db.QueryText(sql, args);
  if (!v) {
    ADD_FAILURE() << sql << ": " << v.error().message();
    return "";
  }
  return v->value_or("");
}

}  // namespace qv::store::testing
