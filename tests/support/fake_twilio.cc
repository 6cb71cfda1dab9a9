/*
 * Serves a small HTTP API from threads: one accepts connections, and each connection gets its own,
 * which parses requests and answers them in turn. A send takes its answer from the script, creates
 * its message, is recorded, waits out any hold or delay and is then answered; a list read is built
 * from the created messages and skips the waiting. Test calls and connection threads meet in state
 * guarded by mu_. changed_ announces arrivals and the release of held answers, while stopped_ cuts
 * delays short when the object is destroyed.
 */
#include "support/fake_twilio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "support/loopback.h"

namespace lw::testing {
namespace {

// send() may take part of the data, so the rest is offered again. MSG_NOSIGNAL turns a peer that
// has closed into an error return; without it SIGPIPE would end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

std::string smartEncoded(const std::string& body) {
  return absl::StrReplaceAll(body, {{"\u2018", "'"},
                                    {"\u2019", "'"},
                                    {"\u201C", "\""},
                                    {"\u201D", "\""},
                                    {"\u2013", "-"},
                                    {"\u2014", "-"},
                                    {"\u2026", "..."},
                                    {"\u00A0", " "},
                                    {"\u2009", " "}});
}

FakeTwilio::Reply FakeTwilio::Reply::created(const std::string& sid, Json numSegments,
                                             const std::string& carrierKey, Json carrier) {
  Reply r;
  r.status = 201;
  // With no SID given, nextReply() replaces the body built here by one with a fresh SID;
  // numSegments is kept apart so that it can be put in again.
  r.autoSid = sid.empty();
  r.numSegments = numSegments;
  Json body = {{"sid", sid}, {"status", "queued"}};
  if (!numSegments.is_null()) body["num_segments"] = numSegments;
  if (!carrier.is_null()) body[carrierKey] = carrier;
  r.body = body.dump();
  return r;
}

FakeTwilio::Reply FakeTwilio::Reply::error(int status, Json code, Json message) {
  Reply r;
  r.status = status;
  Json body = {{"status", status}, {"more_info", "https://www.twilio.com/docs/errors"}};
  if (!code.is_null()) body["code"] = code;
  if (!message.is_null()) body["message"] = message;
  r.body = body.dump();
  return r;
}

FakeTwilio::Reply FakeTwilio::Reply::html502() {
  Reply r;
  r.status = 502;
  r.contentType = "text/html";
  r.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  return r;
}

FakeTwilio::Reply FakeTwilio::Reply::unreadable2xx() {
  Reply r;
  r.status = 201;
  // The JSON does not parse, so nextReply() finds no SID and, unless withoutSid() was applied too,
  // creates no message although the status is 2xx.
  r.body = "{\"sid\": \"SMcut";  // cut short
  return r;
}

// The modifiers return changed copies, so they can be chained, as in
// created("").after(wait).cut(), and a Reply kept by the test stays as it was.
FakeTwilio::Reply FakeTwilio::Reply::after(std::chrono::milliseconds wait) const {
  Reply r = *this;
  r.delay = wait;
  return r;
}

FakeTwilio::Reply FakeTwilio::Reply::withoutSid() const {
  Reply r = *this;
  r.hideSid = true;
  return r;
}

FakeTwilio::Reply FakeTwilio::Reply::silentClose() const {
  Reply r = *this;
  r.closeSilently = true;
  return r;
}

FakeTwilio::Reply FakeTwilio::Reply::cut() const {
  Reply r = *this;
  r.cutAnswer = true;
  return r;
}

std::vector<std::string> FakeTwilio::Request::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : form) out.push_back(k);
  return out;
}

bool FakeTwilio::Request::has(const std::string& key) const {
  return std::any_of(form.begin(), form.end(), [&](const auto& p) { return p.first == key; });
}

FakeTwilio::FakeTwilio(std::string accountSid, std::string authToken)
    : accountSid_(std::move(accountSid)), authToken_(std::move(authToken)) {
  default_ = Reply::created("");
  listenFd_ = listenLoopback(&port_);
  if (listenFd_ < 0) {
    // The stand-in links this without GoogleTest: say it here; the test's
    // first request then fails in that test.
    std::fprintf(stderr, "fake Twilio cannot listen: %s\n", std::strerror(errno));
    return;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeTwilio::~FakeTwilio() {
  // mu_ is taken between setting the flag and notifying, so a thread that has just found the flag
  // false under mu_ is already waiting when the notification comes. The shutdown wakes threads
  // blocked in recv() or send().
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  stopped_.notify_all();
  // With the acceptor joined, connections_ can gain no more threads. They are joined without mu_,
  // since serve() takes it on its way out.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::list<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

void FakeTwilio::acceptApiKey(std::string sid, std::string secret) {
  std::lock_guard<std::mutex> lock(mu_);
  apiKeySid_ = std::move(sid);
  apiKeySecret_ = std::move(secret);
}

std::string FakeTwilio::baseUrl() const { return absl::StrCat("http://127.0.0.1:", port_); }

void FakeTwilio::script(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(reply));
}

void FakeTwilio::setDefault(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

void FakeTwilio::setSidPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  sidPrefix_ = std::move(prefix);
}

void FakeTwilio::onAccepted(AcceptedHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  accepted_ = std::move(hook);
}

void FakeTwilio::holdReplies() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
}

void FakeTwilio::releaseReplies() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

size_t FakeTwilio::mostSendsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mostOpen_;
}

size_t FakeTwilio::mostSendsOpenToOneNumber() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mostOpenToOne_;
}

std::vector<FakeTwilio::Request> FakeTwilio::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeTwilio::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool FakeTwilio::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Chooses the answer and, for a 2xx with a SID, creates the message in the same step under mu_.
// serve() calls it for authorized sends before any waiting, so refused requests use up neither a
// scripted reply nor a number.
FakeTwilio::Reply FakeTwilio::nextReply(const Request& req) {
  std::lock_guard<std::mutex> lock(mu_);
  Reply r = default_;
  if (!script_.empty()) {
    r = std::move(script_.front());
    script_.pop_front();
  }
  // Failed sends are numbered too: if the first send gets a 429 and the second a fresh SID, that
  // SID is SMfake2.
  ++sent_;
  if (r.status / 100 != 2) return r;
  // An unreadable body becomes an empty object here instead of throwing on the connection's
  // thread, where an uncaught exception would end the process.
  Json body = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) body = Json::object();
  std::string sid = body.contains("sid") && body["sid"].is_string() ? body["sid"].get<std::string>()
                                                                       : "";
  // A hidden SID still has to exist for the list, so one is made up when the reply names none.
  if (r.autoSid || (r.hideSid && sid.empty())) {
    sid = absl::StrCat(sidPrefix_, sent_);
    body = {{"sid", sid}, {"status", "queued"}};
    if (!r.numSegments.is_null()) body["num_segments"] = r.numSegments;
  }
  if (r.hideSid) body.erase("sid");
  // Other replies go out byte for byte as scripted, malformed ones included.
  if (r.autoSid || r.hideSid) r.body = body.dump();
  if (!sid.empty()) {
    int segments = 1;
    if (r.numSegments.is_number_integer()) segments = r.numSegments.get<int>();
    if (r.numSegments.is_string()) (void)absl::SimpleAtoi(r.numSegments.get<std::string>(), &segments);
    // The stored body may be rewritten, while requests() still shows what was sent. The SID is
    // stored even when the answer hides it.
    created_.push_back({.sid = sid,
                        .to = req.get("To"),
                        .from = req.get("From"),
                        .messagingServiceSid = req.get("MessagingServiceSid"),
                        .body = smartEncoding_ ? smartEncoded(req.get("Body")) : req.get("Body"),
                        .dateCreated = absl::Now(),
                        .numSegments = segments});
  }
  return r;
}

// Takes what it needs under mu_ and builds the page from copies, so sorting and formatting do not
// hold up other connections.
std::string FakeTwilio::listAnswer(const Request& req) {
  size_t query = req.path.find('?');
  QueryPairs params;
  if (query != std::string::npos) parseQuery(req.path.substr(query + 1), &params);
  const std::string to = queryFirst(params, "To");
  size_t pageSize = 50, page = 0;
  (void)absl::SimpleAtoi(queryFirst(params, "PageSize"), &pageSize);
  (void)absl::SimpleAtoi(queryFirst(params, "Page"), &page);
  // A size of zero would make each page empty and, with messages matching, name a next page
  // without end.
  if (pageSize == 0) pageSize = 50;
  std::vector<Created> matching;
  absl::Duration clockOffset;
  std::optional<std::string> scriptedNext;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Walked backwards so that, after the stable sort, messages with equal dates still come latest
    // created first.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      if (to.empty() || it->to == to) matching.push_back(*it);
    }
    clockOffset = listClockOffset_;
    // One scripted URI is used per page served, so scripting two covers this list read and the
    // next.
    if (!nextPageUris_.empty()) {
      scriptedNext = std::move(nextPageUris_.front());
      nextPageUris_.pop_front();
    }
  }
  // Newest first; a stable order for messages of the same second.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const Created& a, const Created& b) { return a.dateCreated > b.dateCreated; });
  Json messages = Json::array();
  // With 120 matches and 50 a page, page 1 holds indexes 50 to 99 and names Page=2, as 100 < 120;
  // page 2 holds 100 to 119 and, as 150 is past the end, names none.
  for (size_t i = page * pageSize; i < matching.size() && i < (page + 1) * pageSize; ++i) {
    const Created& m = matching[i];
    messages.push_back(
        {{"sid", m.sid},
         {"to", m.to},
         {"from", m.from.empty() ? Json() : Json(m.from)},
         {"messaging_service_sid",
          m.messagingServiceSid.empty() ? Json() : Json(m.messagingServiceSid)},
         {"body", m.body},
         {"status", "sent"},
         {"num_segments", std::to_string(m.numSegments)},
         {"date_created", absl::FormatTime("%a, %d %b %Y %H:%M:%S +0000",
                                           m.dateCreated + clockOffset, absl::UTCTimeZone())}});
  }
  const std::string base = req.path.substr(0, query);
  Json nextPage = nullptr;
  if ((page + 1) * pageSize < matching.size()) {
    nextPage = absl::StrCat(base, "?To=", queryEscape(to), "&PageSize=", pageSize,
                            "&Page=", page + 1);
  }
  // A scripted URI wins over the computed one, and an empty one becomes null, which ends the
  // listing.
  if (scriptedNext) nextPage = scriptedNext->empty() ? Json() : Json(*scriptedNext);
  return Json{{"messages", messages}, {"next_page_uri", nextPage}, {"page", page},
              {"page_size", pageSize}}
      .dump();
}

std::vector<FakeTwilio::Created> FakeTwilio::created() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

size_t FakeTwilio::acceptedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_.size();
}

void FakeTwilio::addCreated(Created message) {
  std::lock_guard<std::mutex> lock(mu_);
  created_.push_back(std::move(message));
}

size_t FakeTwilio::lookupCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lookups_;
}

void FakeTwilio::setListAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mu_);
  listAvailable_ = available;
}

void FakeTwilio::setListClockOffset(absl::Duration offset) {
  std::lock_guard<std::mutex> lock(mu_);
  listClockOffset_ = offset;
}

void FakeTwilio::setSmartEncoding(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  smartEncoding_ = on;
}

void FakeTwilio::scriptNextPageUri(std::string uri) {
  std::lock_guard<std::mutex> lock(mu_);
  nextPageUris_.push_back(std::move(uri));
}

// The hook is copied and runs without mu_, so it may call the fake's own methods, which take that
// mutex, without deadlock. An answer that does not parse reaches it as an empty object.
void FakeTwilio::notifyAccepted(const Request& req, const std::string& answer) {
  AcceptedHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = accepted_;
  }
  if (!hook) return;
  Json decoded = Json::parse(answer, nullptr, /*allow_exceptions=*/false);
  hook(req, decoded.is_discarded() ? Json::object() : decoded);
}

void FakeTwilio::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One connection, kept alive across requests until the client closes it.
void FakeTwilio::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  auto readMore = [&]() {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready == 0) continue;
      if (ready < 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  while (!stopping_) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) goto done;
    }
    {
      // The braces around this block end its variables' scope before the done label: C++ does not
      // let a goto jump forward past their initialization.
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::vector<std::string> lines = absl::StrSplit(head, "\r\n");
      std::vector<std::string> requestLine = absl::StrSplit(lines[0], ' ');
      Request req;
      req.method = requestLine.size() > 0 ? requestLine[0] : "";
      req.path = requestLine.size() > 1 ? requestLine[1] : "";
      size_t length = 0;
      std::string auth;
      bool closeAfter = false;
      for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = absl::AsciiStrToLower(lines[i].substr(0, colon));
        std::string value(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
        if (name == "content-length") (void)absl::SimpleAtoi(value, &length);
        if (name == "content-type") req.contentType = value;
        if (name == "authorization") auth = value;
        if (name == "connection" && absl::AsciiStrToLower(value) == "close") closeAfter = true;
      }
      while (buffer.size() < length) {
        if (!readMore()) goto done;
      }
      req.rawBody = buffer.substr(0, length);
      buffer.erase(0, length);
      parseQuery(req.rawBody, &req.form);
      req.authorized =
          auth == "Basic " + absl::Base64Escape(accountSid_ + ":" + authToken_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!apiKeySid_.empty()) {
          req.authorized = req.authorized ||
                           auth == "Basic " + absl::Base64Escape(apiKeySid_ + ":" + apiKeySecret_);
        }
      }
      req.receivedAt = std::chrono::steady_clock::now();

      Reply reply;
      bool isSend = false;
      const std::string wantPath = "/2010-04-01/Accounts/" + accountSid_ + "/Messages.json";
      // List reads may carry a query, so they are matched without it; a POST is compared with its
      // query and gets a 404 if it has one.
      const std::string path = req.path.substr(0, req.path.find('?'));
      if (req.method == "GET" && path == wantPath) {
        // A list read: answered at once, never held or scripted.
        bool available;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Counted before the checks, so refused and 503 reads are in lookupCount() too.
          ++lookups_;
          available = listAvailable_;
        }
        if (!req.authorized) {
          reply = Reply::error(401, 20003, "Authenticate");
        } else if (!available) {
          reply = Reply::error(503, nullptr, "Service Unavailable");
        } else {
          reply.status = 200;
          reply.body = listAnswer(req);
        }
        std::string out = absl::StrCat("HTTP/1.1 ", reply.status, " ", reasonOf(reply.status),
                                       "\r\nContent-Type: application/json\r\nContent-Length: ",
                                       reply.body.size(), "\r\n\r\n", reply.body);
        if (!sendAll(fd, out)) break;
        if (closeAfter) break;
        continue;
      }
      if (req.method != "POST" || req.path != wantPath) {
        reply = Reply::error(404, 20404, "The requested resource was not found");
      } else if (!req.authorized) {
        reply = Reply::error(401, 20003, "Authenticate");
      } else {
        reply = nextReply(req);
        isSend = true;
      }
      const std::string to = req.get("To");
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded after nextReply(), so a test woken by waitForRequests() already finds the
        // message in created(). Refused requests are recorded too, but do not count as open sends.
        requests_.push_back(req);
        if (isSend) {
          mostOpen_ = std::max(mostOpen_, ++openSends_);
          mostOpenToOne_ = std::max(mostOpenToOne_, ++openSendsTo_[to]);
        }
      }
      changed_.notify_all();
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The wait gives up mu_, so other connections go on. Refused requests are held as well,
        // and a delay starts only after the release.
        changed_.wait(lock, [&] { return !held_ || stopping_.load(); });
        if (reply.delay.count() > 0) {
          stopped_.wait_for(lock, reply.delay, [&] { return stopping_.load(); });
        }
        // Closed before the write: a client that sends again as soon as it reads the answer could
        // otherwise be counted as having two open.
        if (isSend) {
          --openSends_;
          if (--openSendsTo_[to] == 0) openSendsTo_.erase(to);
        }
      }
      std::string out = absl::StrCat("HTTP/1.1 ", reply.status, " ", reasonOf(reply.status),
                                     "\r\nContent-Type: ", reply.contentType,
                                     "\r\nContent-Length: ", reply.body.size(), "\r\n\r\n",
                                     reply.body);
      // Checked after the hold and the delay, so the client waits just as long before the
      // connection drops.
      if (reply.closeSilently) break;
      // The part held back is rounded up: of a 45-byte body 23 bytes are dropped and 22 sent, and
      // a one-byte body is not sent at all.
      if (reply.cutAnswer) {
        // The headers promise the whole body; half of it comes.
        (void)sendAll(fd, out.substr(0, out.size() - (reply.body.size() + 1) / 2));
        break;
      }
      if (!sendAll(fd, out)) break;
      // Reached only when the answer was written whole: cut, silent and failed answers have left
      // the loop by now.
      if (isSend && reply.status / 100 == 2) notifyAccepted(req, reply.body);
      if (closeAfter) break;
    }
  }
done:
  {
    // Taken off the list before close(), since the descriptor number may be reused at once and the
    // destructor would then shut down an unrelated socket.
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  ::close(fd);
}

}  // namespace lw::testing
