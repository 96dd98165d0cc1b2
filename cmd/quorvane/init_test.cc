// The installer's pure helpers; the dialogue itself runs end to end in
// tests/init_e2e_test.cc.
#include "cmd/quorvane/init.h"

#include <gtest/gtest.h>

namespace qv::quorvane {
namespace {

TEST(GlobsFor, HttpdNamingByTheLastElement) {
  const LogGlobs httpd{"*access_log,*access_log.1", "*error_log,*error_log.1"};
  const LogGlobs dotted{"*access.log,*access.log.1", "*error.log,*error.log.1"};
  struct Case {
    std::string dir;
    LogGlobs want;
  } cases[] = {
      {"/var/log/httpd", httpd},  {"/var/log/HTTPD/", httpd},     {"/opt/HttpD//", httpd},
      {"C:\\logs\\httpd\\", httpd}, {"httpd", httpd},              {"/var/log/nginx", dotted},
      {"/var/log/httpd2", dotted},  {"/var/log/httpd/old", dotted}, {"", dotted},
  };
  for (const auto& c : cases) EXPECT_EQ(globsFor(c.dir), c.want) << c.dir;
}

}  // namespace
}  // namespace qv::quorvane
