#include "core/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
          writeJson(w, 200, Json{{"path", r.path}, {"bytes", r.body.size()}});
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

// At the limit with no connection that has yet to send a byte, the request
// that has been arriving longest gives way: a client that takes its time
// must not keep a real request (a STOP, a delivery report) out. A client
// whose connection is kept alive after an answer keeps it.
TEST_F(LimitedServerTest, AtTheLimitTheRequestArrivingLongestGivesWay) {
  start(ServerOptions{.handlerThreads = 2, .maxConnections = 4});
  testing::RawConnection inHandler(port());
  ASSERT_TRUE(inHandler.send(get("/block")));
  ASSERT_TRUE(eventually([&] { return blocked_ == 1; }));
  testing::RawConnection keptAlive(port());
  ASSERT_TRUE(keptAlive.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server_->idleConnections() == 1; }));
  testing::RawConnection oldest(port());
  ASSERT_TRUE(oldest.send("GET /late HTTP/1.1\r\nHo"));
  ASSERT_TRUE(eventually([&] { return server_->arrivingRequests() == 1; }));
  testing::RawConnection newer(port());
  ASSERT_TRUE(newer.send("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  ASSERT_TRUE(eventually([&] { return server_->arrivingRequests() == 2; }));

  EXPECT_EQ(statusOf(rawExchange(port(), get("/new"))), 200);
  EXPECT_TRUE(oldest.closedByPeer(5000));
  EXPECT_FALSE(newer.closedByPeer(50));
  ASSERT_TRUE(newer.send("cdefghij"));
  EXPECT_NE(newer.readAll(1000).find("\"bytes\":10"), std::string::npos);
  ASSERT_TRUE(keptAlive.send(get("/second")));
  EXPECT_NE(keptAlive.readAll(1000).find("\"path\":\"/second\""), std::string::npos);
  release_.notify();
  EXPECT_EQ(statusOf(inHandler.readAll()), 200);
}

// Requests with a handler are never shed: when every connection holds one,
// the newcomer is the one refused.
TEST_F(LimitedServerTest, RequestsWithAHandlerAreNeverShed) {
  start(ServerOptions{.handlerThreads = 2, .maxConnections = 2});
  testing::RawConnection first(port());
  testing::RawConnection second(port());
  ASSERT_TRUE(first.send(get("/block")));
  ASSERT_TRUE(second.send(get("/block")));
  ASSERT_TRUE(eventually([&] { return blocked_ == 2; }));

  std::string refused = rawExchange(port(), get("/new"));
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;

  release_.notify();
  EXPECT_EQ(statusOf(first.readAll()), 200);
  EXPECT_EQ(statusOf(second.readAll()), 200);
}

// One address may hold only so many connections; another address, and the
// first once it lets go of one, are served as before.
TEST_F(LimitedServerTest, OneAddressHoldsOnlyItsShare) {
  start(ServerOptions{.maxConnectionsPerAddress = 2});
  auto a = std::make_unique<testing::RawConnection>(port(), "127.0.0.2");
  testing::RawConnection b(port(), "127.0.0.2");
  ASSERT_TRUE(a->connected() && b.connected());
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == 2; }));

  std::string refused = rawExchange(port(), get("/third"), 3000, "127.0.0.2");
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_EQ(statusOf(rawExchange(port(), get("/other"), 3000, "127.0.0.3")), 200);
  EXPECT_EQ(statusOf(rawExchange(port(), get("/local"))), 200);

  a.reset();
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == 1; }));
  EXPECT_EQ(statusOf(rawExchange(port(), get("/again"), 3000, "127.0.0.2")), 200);
}

// A declared length costs nothing until the bytes come: the body holds
// what arrived. And the bytes held by all requests together stay under
// their cap, the requests arriving longest giving way.
TEST_F(LimitedServerTest, BytesHeldByArrivingRequestsStayUnderTheCap) {
  constexpr size_t kCap = 200 << 10;
  start(ServerOptions{.maxBufferedBytes = kCap});
  const std::string header =
      "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
  std::vector<std::unique_ptr<testing::RawConnection>> clients;
  clients.push_back(std::make_unique<testing::RawConnection>(port()));
  ASSERT_TRUE(clients[0]->send(header + "abc"));
  ASSERT_TRUE(eventually([&] { return server_->arrivingRequests() == 1; }));
  EXPECT_LT(server_->bufferedBytes(), 16u << 10);

  // Three more of 100 KiB each: together more than the cap, each alone
  // well within it.
  const std::string chunk(100 << 10, 'x');
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<testing::RawConnection>(port()));
    ASSERT_TRUE(clients.back()->send(header + chunk));
    const size_t before = i;
    ASSERT_TRUE(eventually([&] {
      return server_->bufferedBytes() >= chunk.size() ||
             clients[before]->closedByPeer(0);
    }));
  }
  ASSERT_TRUE(eventually([&] { return clients[1]->closedByPeer(0); }));
  // Those that gave way are the oldest; the newest holds its place.
  bool open = false;
  for (auto& c : clients) {
    bool closed = c->closedByPeer(200);
    EXPECT_FALSE(open && closed) << "a newer request gave way before an older one";
    open = open || !closed;
  }
  EXPECT_TRUE(clients[0]->closedByPeer(0));
  EXPECT_FALSE(clients.back()->closedByPeer(0));
  EXPECT_LE(server_->bufferedBytes(), kCap);
  EXPECT_EQ(statusOf(rawExchange(port(), get("/small"))), 200);
}

// Headers must come whole in time, and a body must keep coming at the
// least rate; a burst buys no long pause. A client that keeps up is served
// beside them.
TEST_F(LimitedServerTest, SlowHeadersAndBodiesAreCut) {
  start(ServerOptions{.headerTimeout = absl::Seconds(1), .bodyMinBytesPerSecond = 4000});
  const auto post = [](size_t length) {
    return "POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  testing::RawConnection halfHeader(port());
  ASSERT_TRUE(halfHeader.send("GET / HTTP/1.1\r\nHo"));
  testing::RawConnection burstThenPause(port());
  ASSERT_TRUE(burstThenPause.send(post(100000) + std::string(50000, 'x')));
  // 200 bytes every 100 ms is 2,000 a second, half the least rate: it falls
  // a little further behind its deadline each time and is cut in about 2 s.
  testing::RawConnection trickle(port());
  ASSERT_TRUE(trickle.send(post(100000)));
  // 600 bytes every 100 ms keeps ahead and finishes in 4 s.
  testing::RawConnection steady(port());
  ASSERT_TRUE(steady.send(post(24000)));
  bool trickleCut = false;
  for (int i = 0; i < 40; ++i) {
    if (!trickleCut) trickle.send(std::string(200, 't'));
    steady.send(std::string(600, 's'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    trickleCut = trickleCut || trickle.closedByPeer(0);
  }
  EXPECT_TRUE(halfHeader.closedByPeer(0));
  EXPECT_TRUE(burstThenPause.closedByPeer(0));
  EXPECT_TRUE(trickleCut);
  EXPECT_NE(steady.readAll().find("\"bytes\":24000"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server_->bufferedBytes() == 0; }));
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

TEST(DefaultMaxConnections, LeavesTheReserveOfTheOpenFileLimitWithinMemory) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 30) GTEST_SKIP();
  const size_t byMemory = connectionsForMemory(availableMemoryBytes());
  EXPECT_EQ(defaultMaxConnections(100),
            std::max<size_t>(16, std::min<size_t>(limit.rlim_cur - 100, byMemory)));
  EXPECT_EQ(defaultMaxConnections(limit.rlim_cur + 5), 16u);
  // A quarter of memory at 64 KiB a connection: 4,096 in a 1 GiB container.
  EXPECT_EQ(connectionsForMemory(uint64_t{1} << 30), 4096u);
  EXPECT_EQ(connectionsForMemory(0), std::numeric_limits<size_t>::max());
  EXPECT_GT(availableMemoryBytes(), uint64_t{64} << 20);
}

}  // namespace
}  // namespace lw
