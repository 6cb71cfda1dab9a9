// What the webhook tests share: a fresh database and App per test, and
// rows read back for assertions.
#ifndef LARK_WIRE_TESTS_HANDLERS_WEBHOOK_FIXTURE_H_
#define LARK_WIRE_TESTS_HANDLERS_WEBHOOK_FIXTURE_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw::testing {

// Keeps its result alive, since rows point into it.
struct Row {
  SqlResult res;
  const SqlRow& row() const { return res.rows.front(); }
  std::string str(std::string_view c) const { return row().str(c); }
  bool isNull(std::string_view c) const { return row().isNull(c); }
  bool boolean(std::string_view c) const { return row().boolean(c); }
  int64_t i64(std::string_view c) const { return row().i64(c); }
};

// The single row of `sql`; anything else fails the test (gtest reports the
// exception).
inline Row one(const std::string& sql, const SqlParams& params) {
  SqlResult res = TestDatabase::get().must(sql, params);
  if (res.rows.size() != 1) {
    throw std::runtime_error(sql + ": " + std::to_string(res.rows.size()) + " rows");
  }
  return Row{std::move(res)};
}

inline int64_t count(const std::string& sql, const SqlParams& params = {}) {
  return TestDatabase::get().must(sql, params).rows.at(0).i64(size_t{0});
}

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    app_ = makeTestApp();
    ASSERT_NE(app_, nullptr);
  }
  std::unique_ptr<App> app_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_HANDLERS_WEBHOOK_FIXTURE_H_
