// deploy/prometheus/alerts.yml: promtool accepts the rules, its unit tests
// (alerts_test.yml) see each alert fire and clear, and every metric the
// rules read is one the service exposes, so a renamed family cannot leave
// an alert silently reading nothing.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "re2/re2.h"
#include "support/child_process.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

const std::string kRulesDir = std::string(LW_SOURCE_DIR) + "/deploy/prometheus";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AlertRulesTest, PromtoolChecksAndUnitTestsPass) {
  ASSERT_TRUE(testing::programExists("promtool")) << "promtool is missing; run scripts/setup";
  for (const char* command : {"promtool check rules alerts.yml",
                              "promtool test rules alerts_test.yml"}) {
    testing::ChildResult r = testing::runChild(
        {"sh", "-c", std::string("cd \"$1\" && ") + command, "sh", kRulesDir}, {}, 60000);
    EXPECT_EQ(r.exitStatus, 0) << command << "\n" << r.output;
  }
}

TEST(AlertRulesTest, EveryMetricTheRulesReadIsExposed) {
  const std::string rules = readFile(kRulesDir + "/alerts.yml");
  std::set<std::string> read;
  re2::StringPiece input(rules);
  std::string name;
  while (RE2::FindAndConsume(&input, R"((lark_wire_[a-z_]+))", &name)) read.insert(name);
  ASSERT_GE(read.size(), 6u) << rules;

  testing::TestDatabase::get().reset();
  std::unique_ptr<App> app = testing::makeTestApp();
  ASSERT_NE(app, nullptr);
  HttpResponse w = testing::callInternal(*app, "GET", "/api/internal/metrics");
  ASSERT_EQ(w.status, 200);
  for (const std::string& metric : read) {
    EXPECT_NE(w.body.find("# TYPE " + metric + " "), std::string::npos)
        << metric << " is read by an alert rule but not exposed";
  }
}

}  // namespace
}  // namespace lw
