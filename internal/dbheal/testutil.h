// Test helpers: database files damaged the way failing disks damage them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace qv::dbheal::testing {

// A page of a table or index and the number of cells it holds.
struct Page {
  int64_t no = 0;
  int64_t cells = 0;
};

// Pages of a table or index of the given type ("leaf", "internal") in b-tree
// order, as the engine's page statistics list them.
inline std::vector<Page> PagesOf(const std::string& path, const std::string& name, const std::string& type) {
  std::vector<Page> out;
  auto db = store::OpenReadOnly(path, 1);
  auto s = db->Query("SELECT pageno, ncell FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY path", {name, type},
                     std::function<void(const store::Row&)>(
                         [&](const store::Row& r) { out.push_back({r.Int(0), r.Int(1)}); }));
  EXPECT_TRUE(s) << ErrText(s);
  db->Close();
  return out;
}

// The first page of a table or index.
inline int64_t RootPage(const std::string& path, const std::string& name) {
  auto db = store::OpenReadOnly(path, 1);
  auto n = std::stoll(store::testing::Scalar(*db, "SELECT rootpage FROM sqlite_master WHERE name = ?", {name}));
  db->Close();
  return n;
}

// Overwrites one 4096-byte page of the file with foreign bytes.
inline void SmashPage(const std::string& path, int64_t pageno) {
  constexpr int64_t kPage = 4096;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(static_cast<std::streamoff>((pageno - 1) * kPage));
  std::string junk(kPage, '\x5a');
  f.write(junk.data(), kPage);
}

// A database as the program makes it, with `rows` access rows (ids 1..rows),
// the hub identity when uid is not empty, and one other setting.
inline void MakeDB(const std::string& path, int rows, const std::string& uid) {
  auto db = store::testing::MustOpen(path);
  ASSERT_TRUE(db);
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    for (int i = 1; i <= rows; ++i) {
      ASSERT_TRUE((*tx)->Exec(
          "INSERT INTO access_log (id, client_ip, req_time, path, status, user_agent) VALUES (?, ?, ?, ?, ?, ?)",
          {i, "203.0.113." + std::to_string(i % 250), "2026-03-01 10:00:00", "/page/" + std::to_string(i), 200,
           std::string(120, 'u')}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  if (!uid.empty()) {
    ASSERT_TRUE(db->Exec("INSERT INTO app_settings (name, value) VALUES ('fleet.agent_uid', ?)", {uid}));
  }
  ASSERT_TRUE(db->Exec("INSERT INTO app_settings (name, value) VALUES ('notify.lang', 'en')"));
  db->Close();  // the last close checkpoints and removes the write-ahead log
}

}  // namespace qv::dbheal::testing
