// The console's files as the service serves them: paths, methods, content
// types, the security headers and revalidation.
#include <fstream>
#include <sstream>
#include <string>

#include "console/console_assets.h"
#include "handlers/console_handler.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "support/test_app.h"

namespace lw {
namespace {

using testing::call;

// Reads from the source tree in binary mode, so no newline is translated and the comparison with
// served bytes is exact. A file that cannot be opened gives an empty string, not an error, and
// shows up as a mismatch against a non-empty body.
std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(LW_SOURCE_DIR) + "/console/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConsoleServingTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each TEST_F, so this runs once per test and app_
  // goes away with the fixture.
  void SetUp() override { app_ = testing::makeTestApp(); }
  std::unique_ptr<App> app_;
};

TEST_F(ConsoleServingTest, ServesEachFileWithItsTypeAndTheSecurityHeaders) {
  struct Case {
    std::string target;
    std::string type;
    std::string file;
    std::string cacheControl;  // the page is never stored; the rest revalidate
  };
  const Case cases[] = {
      {"/console/", "text/html; charset=utf-8", "index.html", "no-store"},
      {"/console/index.html", "text/html; charset=utf-8", "index.html", "no-store"},
      {"/console/app.js", "text/javascript; charset=utf-8", "app.js", "no-cache"},
      {"/console/style.css", "text/css; charset=utf-8", "style.css", "no-cache"},
      {"/console/icon.svg", "image/svg+xml", "icon.svg", "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse w = call(*app_, "GET", c.target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), c.type);
    EXPECT_EQ(w.body, sourceFile(c.file));
    EXPECT_EQ(w.header("Content-Security-Policy"), kConsoleContentSecurityPolicy);
    EXPECT_EQ(w.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w.header("Cache-Control"), c.cacheControl);
    // The two double quotes belong to the tag, which leaves 34 - 2 = 32 characters between them.
    EXPECT_EQ(w.header("ETag").size(), 34u) << w.header("ETag");
  }
}

TEST_F(ConsoleServingTest, PolicyAllowsNoInlineCodeAndNoFraming) {
  std::string csp(kConsoleContentSecurityPolicy);
  // Browsers do not let frame-ancestors and base-uri fall back to default-src, so the policy has
  // to name both. The search is by substring, so the directives may come in another order.
  for (const char* directive : {"default-src 'self'", "script-src 'self'", "style-src 'self'",
                                "frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST_F(ConsoleServingTest, EmbedsEveryFileOfTheFolderByteForByte) {
  // With an empty table the loop below would compare nothing and the test would still pass.
  ASSERT_FALSE(consoleAssets().empty());
  for (const ConsoleAsset& asset : consoleAssets()) {
    EXPECT_EQ(asset.bytes, sourceFile(std::string(asset.name))) << asset.name;
  }
}

TEST_F(ConsoleServingTest, FilesCarryNoInlineScriptOrStyle) {
  for (const ConsoleAsset& asset : consoleAssets()) {
    std::string text(asset.bytes);
    SCOPED_TRACE(std::string(asset.name));
    // Under style-src 'self' browsers refuse style attributes and style elements, so markup that
    // relied on them would lose its styling.
    EXPECT_EQ(text.find("style=\""), std::string::npos);
    EXPECT_EQ(text.find("innerHTML"), std::string::npos);
    EXPECT_EQ(text.find("<style"), std::string::npos);
    if (asset.name.ends_with(".html")) {
      EXPECT_EQ(text.find("<script>"), std::string::npos);
      // Checked on pages only, since plain script text such as " once = 1" would match too. The
      // leading blank keeps "button=" out while " onclick=" is caught.
      EXPECT_FALSE(RE2::PartialMatch(text, R"(\son[a-z]+\s*=)")) << "inline event handler";
    }
  }
}

TEST_F(ConsoleServingTest, RedirectsRefusesAndRevalidates) {
  // From /console a relative link such as app.js resolves to /app.js; from /console/ it resolves
  // to /console/app.js.
  HttpResponse bare = call(*app_, "GET", "/console");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/console/");

  HttpResponse missing = call(*app_, "GET", "/console/nothing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Security-Policy"), kConsoleContentSecurityPolicy);

  HttpResponse post = call(*app_, "POST", "/console/", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");

  HttpResponse head = call(*app_, "HEAD", "/console/app.js");
  EXPECT_EQ(head.status, 200);

  std::string etag = call(*app_, "GET", "/console/app.js").header("ETag");
  HttpResponse same = call(*app_, "GET", "/console/app.js", "", {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("ETag"), etag);
  // If-None-Match takes a list and compares weakly: the W/ prefix is ignored, so the second entry
  // still matches the tag.
  HttpResponse listed = call(*app_, "GET", "/console/app.js", "", {{"If-None-Match", "\"x\", W/" + etag}});
  EXPECT_EQ(listed.status, 304);
  HttpResponse other = call(*app_, "GET", "/console/app.js", "", {{"If-None-Match", "\"x\""}});
  EXPECT_EQ(other.status, 200);

  // The console's files are public; the API behind them is not.
  EXPECT_EQ(call(*app_, "GET", "/api/internal/status").status, 401);
}

}  // namespace
}  // namespace lw
