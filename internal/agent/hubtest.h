// Test fixture of the hub exchanges: a real database in a temp folder with a
// stored API key, and the stand-in hub on 127.0.0.1 that [fleet] host_url
// names (agent UID "web-1").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::agent::testing {

class KeyedHubTest : public ::testing::Test {
 public:
  void SetUp() override {
    db_ = store::testing::MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
    cfg_.Set("fleet", "host_url", hub_->URL());
    cfg_.Set("fleet", "agent_uid", "web-1");
    ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  }
  std::string q(const std::string& sql) { return store::testing::Scalar(*db_, sql); }
  // A settings row's value, "<none>" without the row.
  std::string row(const std::string& name) {
    return q("SELECT COALESCE((SELECT value FROM app_settings WHERE name = '" + name + "'), '<none>')");
  }
  Uplink up() { return Uplink::New(db_.get(), &cfg_, "1.2.3", &log::Line); }
  // The "ip" of every item under key in each upload to path, in order.
  std::vector<std::vector<std::string>> uploadedIPs(const std::string& path, const std::string& key) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : hub_->Requests(path)) {
      std::vector<std::string> ips;
      for (const auto& item : r["json"][key]) ips.push_back(item["ip"]);
      out.push_back(ips);
    }
    return out;
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  std::unique_ptr<hubtest::Hub> hub_;
};

}  // namespace qv::agent::testing
