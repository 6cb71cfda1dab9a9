// A stand-in for Twilio's Messages API on 127.0.0.1: it checks basic auth,
// records every form it is sent and answers what the test scripted, in
// order; unscripted sends get a plain 201. Like Twilio, it creates the
// message when it takes a send it answers 2xx to, before the answer is
// written (so a send whose answer is held, delayed or cut still exists),
// and lists what it created, newest first, on GET Messages.json (with
// basic auth, filtered by "To", paged by "PageSize" and "Page").
#ifndef LARK_WIRE_TESTS_SUPPORT_FAKE_TWILIO_H_
#define LARK_WIRE_TESTS_SUPPORT_FAKE_TWILIO_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "core/json.h"
#include "core/text.h"

namespace lw::testing {

// `body` with the replacements Twilio's smart encoding makes most often:
// curly quotes, dashes, "…" and Unicode spaces in their ASCII forms.
std::string smartEncoded(const std::string& body);

class FakeTwilio {
 public:
  struct Reply {
    int status = 201;
    std::string contentType = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer is written
    bool autoSid = false;  // created("") : a fresh SID per send (see setSidPrefix)
    Json numSegments = 1;
    // The message is created, but the answer does not say its SID.
    bool hideSid = false;
    // The headers and half the body are written, then the connection is
    // closed: the answer is cut mid-way.
    bool cutAnswer = false;
    // Nothing at all is written: the connection is closed after the
    // request was read (and the message created, for a 2xx).
    bool closeSilently = false;

    // 201 with "sid", "num_segments" (number or string) and a carrier under
    // `carrierKey` ("carrier" or "to_carrier") when `carrier` is not null.
    static Reply created(const std::string& sid, Json numSegments = 1,
                         const std::string& carrierKey = "carrier", Json carrier = nullptr);
    // Twilio's error JSON; a null code or message is left out.
    static Reply error(int status, Json code, Json message);
    static Reply html502();
    static Reply unreadable2xx();
    Reply after(std::chrono::milliseconds wait) const;
    Reply withoutSid() const;
    Reply cut() const;
    Reply silentClose() const;
  };

  // A message the fake created (what its list serves).
  struct Created {
    std::string sid;
    std::string to;
    std::string from;                 // "" when sent through a messaging service
    std::string messagingServiceSid;  // "" when sent from a number
    std::string body;
    absl::Time dateCreated;
    int numSegments = 1;
  };

  struct Request {
    std::string method;
    std::string path;
    std::string contentType;
    std::string rawBody;
    QueryPairs form;  // decoded, in arrival order
    bool authorized = false;
    std::chrono::steady_clock::time_point receivedAt;
    // Keys of the form in arrival order, for checks of field order.
    std::vector<std::string> keys() const;
    std::string get(const std::string& key) const { return queryFirst(form, key); }
    bool has(const std::string& key) const;
  };

  // Listens on a loopback port of its own; a fake that cannot listen fails
  // the current test.
  FakeTwilio(std::string accountSid = "ACtest", std::string authToken = "authtoken");
  ~FakeTwilio();
  FakeTwilio(const FakeTwilio&) = delete;
  FakeTwilio& operator=(const FakeTwilio&) = delete;

  // Also takes Basic auth with an API key (its SID as the user, its secret
  // as the password) on the account's URLs, as Twilio does.
  void acceptApiKey(std::string sid, std::string secret);

  // "http://127.0.0.1:<port>": the value for Config::TwilioAPIBaseURL.
  std::string baseUrl() const;

  // Answers for the next sends, used in order.
  void script(Reply reply);
  // The answer used once the script is used up (default: created()).
  void setDefault(Reply reply);
  // Fresh SIDs are the prefix followed by the send's number (default
  // "SMfake": SMfake1, SMfake2, ...).
  void setSidPrefix(std::string prefix);

  // Called with each authorized send and its 2xx answer, decoded, once that
  // answer has been written; on the connection's thread, so a slow hook
  // holds up that connection only.
  using AcceptedHook = std::function<void(const Request&, const Json& answer)>;
  void onAccepted(AcceptedHook hook);

  // While held, requests are recorded as they arrive (waitForRequests sees
  // them) but no answer is written until releaseReplies().
  void holdReplies();
  void releaseReplies();

  // The sends (POSTs to Messages.json, authorized or not) in arrival order;
  // list reads are not among them.
  std::vector<Request> requests() const;
  size_t count() const;

  // The messages created so far, in creation order: the accepted sends.
  std::vector<Created> created() const;
  size_t acceptedCount() const;
  // Adds a message to the list as if sent earlier by someone.
  void addCreated(Created message);
  // List reads so far.
  size_t lookupCount() const;
  // While unavailable, list reads are answered 503.
  void setListAvailable(bool available);
  // The list dates each message this much off its creation: -2 s shows a
  // Twilio whose clock is 2 s behind the caller's.
  void setListClockOffset(absl::Duration offset);
  // While on, the body of each accepted send is stored (and listed)
  // rewritten as Twilio's smart encoding would: curly quotes, dashes, "…"
  // and Unicode spaces in their ASCII forms (see smartEncoded). Messages
  // given to addCreated are kept as given.
  void setSmartEncoding(bool on);
  // The next list pages, in order, name `uri` as their next page, whatever
  // follows them in truth ("" for none).
  void scriptNextPageUri(std::string uri);
  // The most sends open at once so far, all told and to one "To" number: a
  // send is open from its arrival until its answer is written (held and
  // delayed answers keep it open).
  size_t mostSendsOpen() const;
  size_t mostSendsOpenToOneNumber() const;
  // Waits until at least `n` requests were received; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);
  Reply nextReply(const Request& req);
  std::string listAnswer(const Request& req);
  void notifyAccepted(const Request& req, const std::string& answer);

  std::string accountSid_;
  std::string authToken_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::string apiKeySid_;     // guarded by mu_
  std::string apiKeySecret_;  // guarded by mu_
  mutable std::condition_variable changed_;
  // Only the stop wakes a reply's delay: on changed_, every request that
  // arrives would wake every delayed reply, which under a benchmark's
  // load costs more than the replies themselves.
  std::condition_variable stopped_;
  std::deque<Reply> script_;
  Reply default_;
  std::string sidPrefix_ = "SMfake";
  AcceptedHook accepted_;
  std::vector<Request> requests_;
  std::vector<Created> created_;
  size_t lookups_ = 0;
  bool listAvailable_ = true;
  absl::Duration listClockOffset_;
  bool smartEncoding_ = false;
  std::deque<std::string> nextPageUris_;
  int sent_ = 0;
  bool held_ = false;
  size_t openSends_ = 0;
  size_t mostOpen_ = 0;
  std::map<std::string, size_t> openSendsTo_;
  size_t mostOpenToOne_ = 0;
  std::list<std::thread> connections_;
  std::vector<int> openFds_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_FAKE_TWILIO_H_
