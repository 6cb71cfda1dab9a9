// The API reference must describe every route the router serves, with the
// handler the router calls, and nothing the router does not serve.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "app/routes.h"
#include "storage/queue_item.h"
#include "gtest/gtest.h"

namespace lw {
namespace {

// Compares docs/openapi.yaml with the table from internalRoutes(), in both directions. There is no
// YAML parser here: the text is read line by line and indentation alone decides what is a path, a
// method or a handler, so the reference has to keep its block layout. The fixture loads the text
// for each test and reduces it to a map of operations. The route tests join that map with the
// table through documents(); the others search the raw text for the version, parameters, answers
// and status names.
std::string referencePath() {
#ifdef LARK_WIRE_SOURCE_DIR
  return absl::StrCat(LARK_WIRE_SOURCE_DIR, "/docs/openapi.yaml");
#else
  std::string here = __FILE__;  // .../tests/ops/openapi_test.cc
  // The cut is at the last "/tests/", so a checkout that itself sits below a tests directory still
  // resolves: "/w/tests/lw/tests/app/x.cc" gives "/w/tests/lw/docs/openapi.yaml".
  return here.substr(0, here.rfind("/tests/")) + "/docs/openapi.yaml";
#endif
}

// (path, method) -> x-handler, read from the block-style "paths:" section:
// paths at two spaces of indent, methods at four, the handler at six.
using Operations = std::map<std::pair<std::string, std::string>, std::string>;

Operations readOperations(const std::string& text) {
  static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "patch"};
  Operations ops;
  std::istringstream in(text);
  std::string line, path, method;
  bool inPaths = false;
  while (std::getline(in, line)) {
    // An unindented line that is no comment opens or closes the section, so "components:" ends it
    // and its keys at two and four spaces are not taken for paths. Blank lines and comments in
    // column zero leave the state alone.
    if (!line.empty() && line[0] != ' ' && line[0] != '#') inPaths = line == "paths:";
    if (!inPaths) continue;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string item(absl::StripAsciiWhitespace(line));
    if (indent == 2 && absl::EndsWith(item, ":")) {
      path = item.substr(0, item.size() - 1);
      // Without this reset, an x-handler ahead of the new path's first method would be filed under
      // the previous path's method.
      method.clear();
    } else if (indent == 4 && kMethods.count(item.substr(0, item.size() - 1)) &&
               absl::EndsWith(item, ":")) {
      method = item.substr(0, item.size() - 1);
      // Entered with an empty handler first, so an operation that lacks x-handler still counts as
      // documented and then fails the handler comparison.
      ops[{path, method}] = "";
    } else if (indent == 6 && !method.empty() && absl::StartsWith(item, "x-handler:")) {
      // "x-handler:" is 10 characters, so "x-handler: handleReply" leaves "handleReply" once
      // trimmed.
      ops[{path, method}] = std::string(absl::StripAsciiWhitespace(item.substr(10)));
    }
  }
  return ops;
}

// The lines of one operation ("paths:" -> path -> method), joined.
std::string operationText(const std::string& text, const std::string& path,
                          const std::string& method) {
  std::istringstream in(text);
  std::string line, out;
  bool inPath = false, inOp = false;
  while (std::getline(in, line)) {
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (indent == 0) inPath = inOp = false;
    if (indent == 2) inPath = line == "  " + path + ":";
    // Requiring inPath keeps out the same method under another path. Deeper lines change neither
    // flag, so they are copied along with the method line itself.
    if (indent == 4) inOp = inPath && line == "    " + method + ":";
    if (inOp) out += line + "\n";
  }
  return out;
}

// Whether the documented path is the one the route serves; identifiers the
// router cuts out are path parameters such as "{id}".
bool documents(const InternalRoute& route, const std::string& docPath) {
  const std::string base = "/api/internal" + std::string(route.path);
  if (route.match == RouteMatch::kExact) return docPath == base;
  if (!absl::StartsWith(docPath, base + "{")) return false;
  std::string rest = docPath.substr(base.size());
  size_t close = rest.find('}');
  // With path "/queue/" and suffix "/retry", "/api/internal/queue/{id}/retry" leaves rest =
  // "{id}/retry", close = 3 and "/retry" behind it. A row with an empty suffix needs the path to
  // end at the brace. The parameter's name is not compared.
  return close != std::string::npos && rest.substr(close + 1) == route.suffix;
}

class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(referencePath());
    // A fatal failure in SetUp makes gtest skip the test body, so an unreadable file is reported
    // once per test and not as a string of missing routes.
    ASSERT_TRUE(file.good()) << "cannot read " << referencePath();
    std::stringstream text;
    text << file.rdbuf();
    text_ = text.str();
    ops_ = readOperations(text_);
  }

  std::string text_;
  Operations ops_;
};

TEST_F(OpenApiTest, IsOpenApi31) { EXPECT_TRUE(absl::StartsWith(text_, "openapi: 3.1")); }

TEST_F(OpenApiTest, EveryRouteIsDocumentedWithItsHandler) {
  for (const InternalRoute& route : internalRoutes()) {
    std::string method = absl::AsciiStrToLower(std::string(route.method));
    int found = 0;
    for (const auto& [key, handler] : ops_) {
      if (key.second != method || !documents(route, key.first)) continue;
      ++found;
      EXPECT_EQ(handler, route.handler) << route.method << " " << key.first;
    }
    // Zero means the route is undocumented; two can happen when the same route is listed under
    // different parameter names, such as "{id}" and "{key}".
    EXPECT_EQ(found, 1) << route.method << " " << route.path << route.suffix;
  }
}

TEST_F(OpenApiTest, DocumentsNothingTheRouterDoesNotServe) {
  // Listed by hand because documents() matches only paths below /api/internal. A new public route
  // that is documented must be added here, or the loop below reports it as not routed.
  const std::set<std::pair<std::string, std::string>> publicRoutes = {
      {"/health", "get"},
      {"/ready", "get"},
      {"/webhooks/twilio/inbound", "post"},
      {"/webhooks/twilio/status", "post"},
      {"/console/", "get"},
      {"/console/{asset}", "get"},
  };
  for (const auto& route : publicRoutes) EXPECT_TRUE(ops_.count(route)) << route.first;
  for (const auto& [key, handler] : ops_) {
    if (publicRoutes.count(key)) continue;
    bool served = false;
    for (const InternalRoute& route : internalRoutes()) {
      served = served || (absl::AsciiStrToLower(std::string(route.method)) == key.second &&
                          documents(route, key.first));
    }
    EXPECT_TRUE(served) << key.second << " " << key.first << " is documented but not routed";
  }
}

// The sending routes take an Idempotency-Key; their answers name its 409
// and 422 (shared by all of them through the send route's answers).
TEST_F(OpenApiTest, SendingRoutesDocumentTheIdempotencyKey) {
  const std::set<std::string> sending = {"handleQueueMessage", "handleReply", "handleTestSms"};
  int checked = 0;
  for (const auto& [key, handler] : ops_) {
    if (!sending.count(handler)) continue;
    ++checked;
    std::string op = operationText(text_, key.first, key.second);
    EXPECT_TRUE(absl::StrContains(op, "#/components/parameters/IdempotencyKey")) << key.first;
    EXPECT_TRUE(absl::StrContains(op, "responses: *sendResponses") ||
                absl::StrContains(op, "responses: &sendResponses"))
        << key.first;
  }
  // Three routes share handleQueueMessage (send, queue, verification); reply and test add one
  // each. The count also keeps the loop from passing when no handler name matches.
  EXPECT_EQ(checked, 5);
  std::string send = operationText(text_, "/api/internal/messages/send", "post");
  for (const char* answer : {"\"400\":", "\"409\":", "\"422\":", "1600 characters"}) {
    EXPECT_TRUE(absl::StrContains(send, answer)) << answer;
  }
  EXPECT_TRUE(absl::StrContains(text_, "name: Idempotency-Key"));
}

// Every status a queue row can hold is in the reference's QueueStatus,
// "expired" included.
TEST_F(OpenApiTest, QueueStatusNamesEveryStatus) {
  const size_t at = text_.find("\n    QueueStatus:\n      enum: [");
  ASSERT_NE(at, std::string::npos);
  const size_t end = text_.find(']', at);
  // The added comma gives the last entry the same ending as the others. Each word is then looked
  // for with a delimiter on both sides, so a status that is merely part of a longer one is not
  // found by accident.
  const std::string listed = text_.substr(at, end - at) + ",";
  for (std::string_view status :
       {kQueueQueued, kQueuePendingRetry, kQueueSending, kQueueProcessing, kQueueSent,
        kQueueDelivered, kQueueFailed, kQueueStuck, kQueueBlocked, kQueueCanceled, kQueueDeleted,
        kQueueExpired}) {
    const std::string word = std::string(status);
    EXPECT_TRUE(absl::StrContains(listed, "[" + word + ",") ||
                absl::StrContains(listed, " " + word + ","))
        << word;
  }
}

}  // namespace
}  // namespace lw
