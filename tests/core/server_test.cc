#include "core/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/json.h"
#include "core/mutex.h"
#include "gtest/gtest.h"
#include "support/raw_client.h"

namespace lw {
namespace {

using testing::rawExchange;
using testing::statusOf;

// A server on an ephemeral port whose handler echoes the request's shape.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& r, HttpResponse& w) {
      ++handled_;
      if (r.path == "/slow") {
        // Held until the test lets it go.
        slowEntered_.notify();
        slowRelease_.waitFor(absl::Seconds(10));
      }
      if (r.path == "/raw-headers") {
        // Bypasses setHeader: the server's own check must still hold.
        w.headers.emplace_back("X-Echo", "a\r\nSet-Cookie: injected=1");
        w.headers.emplace_back("Bad Name:\r\nX", "v");
      }
      w.setHeader("X-Content-Type-Options", "nosniff");
      writeJson(w, 200, Json{{"method", r.method}, {"path", r.path}, {"query", r.rawQuery},
                             {"bytes", r.body.size()}});
    });
    ASSERT_TRUE(server_->listen("127.0.0.1", "0").ok());
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  void TearDown() override {
    server_->shutdown();
    thread_.join();
  }
  int port() const { return server_->port(); }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<int> handled_{0};
  Notification slowEntered_;
  Notification slowRelease_;
};

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

TEST_F(ServerTest, ServesAndDecodesPath) {
  std::string raw = rawExchange(port(), get("/a%20b/c?x=1%202"));
  ASSERT_EQ(statusOf(raw), 200) << raw;
  EXPECT_NE(raw.find("\"path\":\"/a b/c\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"query\":\"x=1%202\""), std::string::npos) << raw;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  std::string two = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string raw = rawExchange(port(), two);
  EXPECT_NE(raw.find("\"path\":\"/1\""), std::string::npos);
  EXPECT_NE(raw.find("\"path\":\"/2\""), std::string::npos);
}

TEST_F(ServerTest, BadInputIsRefusedAndServiceGoesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: the connection may simply close
  };
  std::string bigBody(2 << 20, 'x');
  const Case cases[] = {
      {"garbage request line", "\x01\x02 garbage\r\n\r\n", 400},
      {"oversized body",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bigBody.size()) +
           "\r\n\r\n" + bigBody,
       413},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 << 10, 'a') + "\r\n\r\n",
       431},
      {"bad percent escape", get("/%zz"), 400},
      {"half a request then close", "GET / HTTP/1.1\r\nHo", 0},
  };
  for (const Case& c : cases) {
    std::string raw = rawExchange(port(), c.bytes);
    if (c.status) {
      EXPECT_EQ(statusOf(raw), c.status) << c.name << ": " << raw.substr(0, 80);
      EXPECT_NE(raw.find("nosniff"), std::string::npos) << c.name;
    }
    // Another client is still served.
    EXPECT_EQ(statusOf(rawExchange(port(), get("/after"))), 200) << c.name;
  }
}

TEST_F(ServerTest, NoHeaderValueEndsItsLine) {
  std::string raw = rawExchange(port(), get("/raw-headers"));
  ASSERT_EQ(statusOf(raw), 200) << raw;
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Echo: a  Set-Cookie: injected=1"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bad Name"), std::string::npos) << head;
}

TEST(HttpResponseTest, SetHeaderKeepsValuesOnOneLine) {
  HttpResponse w;
  w.setHeader("Location", std::string_view("/a\r\nSet-Cookie: x=1\n\0", 21));
  EXPECT_EQ(w.header("Location"), "/a  Set-Cookie: x=1  ");
  w.setHeader("X-Bad:\r\nName", "v");
  w.setHeader("", "v");
  w.setHeader("Bad Name", "v");
  EXPECT_EQ(w.headers.size(), 1u);
}

TEST_F(ServerTest, ExpectContinueGetsTheBody) {
  std::string body(5000, 'b');
  std::string raw = rawExchange(
      port(), "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
              "Content-Length: 5000\r\n\r\n" + body);
  EXPECT_NE(raw.find("\"bytes\":5000"), std::string::npos) << raw.substr(0, 200);
}

TEST_F(ServerTest, HeadSendsNoBody) {
  std::string raw = rawExchange(port(), "HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(raw), 200);
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST_F(ServerTest, ShutdownLetsRequestUnderWayFinish) {
  std::string answer;
  std::thread client([&] { answer = rawExchange(port(), get("/slow"), 5000); });
  const bool entered = slowEntered_.waitFor(absl::Seconds(10));
  server_->shutdown();
  // The handler is still holding the request when the shutdown begins.
  slowRelease_.notify();
  client.join();
  ASSERT_TRUE(entered);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  thread_.join();
  thread_ = std::thread([] {});  // TearDown joins again
  server_ = std::make_unique<HttpServer>([](const HttpRequest&, HttpResponse&) {});
}

// A server with small limits whose "/block" requests wait in the handler
// until the test releases them.
class LimitedServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& r, HttpResponse& w) {
          if (r.path == "/block") {
            ++blocked_;
            release_.waitFor(absl::Seconds(30));
          }
          w.setHeader("X-Content-Type-Options", "nosniff");
          writeJson(w, 200, Json{{"path", r.path}});
        },
        options);
    ASSERT_TRUE(server_->listen("127.0.0.1", "0").ok());
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  void TearDown() override {
    if (!release_.notified()) release_.notify();
    server_->shutdown();
    thread_.join();
  }
  int port() const { return server_->port(); }

  // Polls `done` (each check a few milliseconds apart) for up to 10 s.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<int> blocked_{0};
  Notification release_;
};

TEST_F(LimitedServerTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  start(ServerOptions{.maxConnections = 3});
  testing::RawConnection oldest(port());
  ASSERT_TRUE(eventually([&] { return server_->idleConnections() == 1; }));
  testing::RawConnection middle(port());
  testing::RawConnection newest(port());
  ASSERT_TRUE(eventually([&] { return server_->idleConnections() == 3; }));

  // A real request still gets through: the connection that has waited
  // longest for a request gives up its place.
  EXPECT_EQ(statusOf(rawExchange(port(), get("/ok"))), 200);
  EXPECT_TRUE(oldest.closedByPeer(5000));
  EXPECT_FALSE(middle.closedByPeer(50));
  ASSERT_TRUE(middle.send(get("/still-served")));
  EXPECT_EQ(statusOf(middle.readAll()), 200);
}

TEST_F(LimitedServerTest, ConnectionsMidRequestAreNeverShed) {
  start(ServerOptions{.handlerThreads = 2, .maxConnections = 2});
  testing::RawConnection inHandler(port());
  ASSERT_TRUE(inHandler.send(get("/block")));
  ASSERT_TRUE(eventually([&] { return blocked_ == 1; }));
  testing::RawConnection halfSent(port());
  ASSERT_TRUE(halfSent.send("GET /late HTTP/1.1\r\nHo"));
  ASSERT_TRUE(eventually(
      [&] { return server_->openConnections() == 2 && server_->idleConnections() == 0; }));

  std::string refused = rawExchange(port(), get("/new"));
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;

  ASSERT_TRUE(halfSent.send("st: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusOf(halfSent.readAll()), 200);
  release_.notify();
  EXPECT_EQ(statusOf(inHandler.readAll()), 200);
}

TEST_F(LimitedServerTest, FullHandlerQueueAnswers503) {
  start(ServerOptions{.handlerThreads = 1, .maxQueuedRequests = 1});
  testing::RawConnection running(port());
  ASSERT_TRUE(running.send(get("/block")));
  ASSERT_TRUE(eventually([&] { return blocked_ == 1; }));
  testing::RawConnection queued(port());
  ASSERT_TRUE(queued.send(get("/queued")));
  ASSERT_TRUE(eventually([&] { return server_->requestsInHandlers() == 2; }));

  std::string refused = rawExchange(port(), get("/third"));
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("nosniff"), std::string::npos) << refused;

  release_.notify();
  EXPECT_EQ(statusOf(running.readAll()), 200);
  EXPECT_EQ(statusOf(queued.readAll()), 200);
  EXPECT_EQ(statusOf(rawExchange(port(), get("/after"))), 200);
}

TEST(DefaultMaxConnections, LeavesTheReserveOfTheOpenFileLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 30) GTEST_SKIP();
  EXPECT_EQ(defaultMaxConnections(100), std::max<size_t>(16, limit.rlim_cur - 100));
  EXPECT_EQ(defaultMaxConnections(limit.rlim_cur + 5), 16u);
}

}  // namespace
}  // namespace lw
