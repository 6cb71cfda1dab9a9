// The HTTP front behind the real server, driven with raw bytes: what a
// hostile client can put in a request line must not come back as markup or
// as a header of ours.
#include <memory>
#include <string>
#include <thread>

#include "core/server.h"
#include "gtest/gtest.h"
#include "support/raw_client.h"
#include "support/test_app.h"

namespace lw {
namespace {

using testing::rawExchange;
using testing::statusOf;

class FrontServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::makeTestApp();
    ASSERT_NE(app_, nullptr);
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& r, HttpResponse& w) { app_->serveHttp(r, w); });
    ASSERT_TRUE(server_->listen("127.0.0.1", "0").ok());
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  void TearDown() override {
    server_->shutdown();
    thread_.join();
  }

  std::string get(const std::string& target) {
    return rawExchange(server_->port(),
                       "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

std::string headOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n")); }
std::string bodyOf(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}
std::string headerOf(const std::string& raw, const std::string& name) {
  std::string head = headOf(raw);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(FrontServerTest, RedirectsCarryOnlyEscapedTargets) {
  struct Case {
    std::string target;
    int status;
    std::string location;  // for 301
  };
  const Case cases[] = {
      // Decoded CR LF would have started a header of its own.
      {"//%0D%0ASet-Cookie:%20x=1", 400, ""},
      {"/a/..%0ASet-Cookie:x", 400, ""},
      {"//x%09y", 400, ""},
      {"//x%7Fy", 400, ""},
      {"//x%00y", 400, ""},
      // Markup in the path comes back escaped.
      {"//%3Cscript%3Ealert(1)%3C/script%3E", 301, "/%3Cscript%3Ealert%281%29%3C/script%3E"},
      {"//%22%3E%3Cimg%20src=x%3E", 301, "/%22%3E%3Cimg%20src=x%3E"},
      // "/\host" must not become a link to another host.
      {"//%5Cevil.example/", 301, "/%5Cevil.example/"},
      {"///evil.example", 301, "/evil.example"},
      {"//caf%C3%A9", 301, "/caf%C3%A9"},
      // The query is kept, with what a query may not hold escaped.
      {"/api/internal?x=%0D%0A&y=\"><b>", 301, "/api/internal/?x=%0D%0A&y=%22%3E%3Cb%3E"},
      {"/api/internal/../health", 301, "/api/health"},
  };
  for (const Case& c : cases) {
    std::string raw = get(c.target);
    ASSERT_EQ(statusOf(raw), c.status) << c.target << "\n" << raw;
    std::string head = headOf(raw);
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
    EXPECT_EQ(headerOf(raw, "X-Content-Type-Options"), "nosniff") << c.target;
    if (c.status != 301) continue;
    EXPECT_EQ(headerOf(raw, "Location"), c.location) << c.target;
    std::string body = bodyOf(raw);
    EXPECT_EQ(body.find('<', 1), body.find("</a>")) << body;  // only our own tags
    EXPECT_EQ(body.find("<script"), std::string::npos) << body;
    EXPECT_EQ(body.find("<img"), std::string::npos) << body;
  }
  // The service goes on.
  EXPECT_EQ(statusOf(get("/health")), 200);
}

TEST_F(FrontServerTest, RedirectBodyIsEscapedHTML) {
  std::string raw = get("/api/internal?q=a'b");
  ASSERT_EQ(statusOf(raw), 301) << raw;
  EXPECT_EQ(bodyOf(raw), "<a href=\"/api/internal/?q=a&#39;b\">Moved Permanently</a>.\n\n");
}

}  // namespace
}  // namespace lw
