// Twilio's message status callbacks as Twilio posts them: an url-encoded
// form to the StatusCallback URL of the send, signed in the header
// "X-Twilio-Signature" with the account's auth token.
#ifndef LARK_WIRE_TOOLS_TWILIO_STAND_IN_STATUS_CALLBACKS_H_
#define LARK_WIRE_TOOLS_TWILIO_STAND_IN_STATUS_CALLBACKS_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "core/http_client.h"
#include "core/text.h"

namespace lw::standin {

// Twilio's request signature: Base64 of HMAC-SHA1, keyed with the auth
// token, over the URL followed by each form name and its first value, names
// in ascending byte order.
std::string twilioRequestSignature(std::string_view authToken, std::string_view url,
                                   const QueryPairs& form);

// Posts callbacks from one thread, each once its time has come, in the order
// of those times (ties in the order they were scheduled). A callback that
// fails or is refused is reported through `log` and not tried again.
class StatusCallbackSender {
 public:
  using Log = std::function<void(std::string_view line)>;

  StatusCallbackSender(std::string authToken, Log log);
  // Callbacks not yet posted are dropped.
  ~StatusCallbackSender();
  StatusCallbackSender(const StatusCallbackSender&) = delete;
  StatusCallbackSender& operator=(const StatusCallbackSender&) = delete;

  void schedule(std::string url, QueryPairs form, absl::Duration after);

 private:
  struct Callback {
    absl::Time due;
    uint64_t seq = 0;
    std::string url;
    QueryPairs form;
    // Earliest first: std::priority_queue keeps the largest on top.
    bool operator<(const Callback& other) const {
      return due != other.due ? due > other.due : seq > other.seq;
    }
  };

  void run();
  void post(const Callback& callback);

  const std::string authToken_;
  const Log log_;
  HttpClient http_{absl::Seconds(10)};
  std::mutex mu_;
  std::condition_variable changed_;
  std::priority_queue<Callback> pending_;
  uint64_t nextSeq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lw::standin

#endif  // LARK_WIRE_TOOLS_TWILIO_STAND_IN_STATUS_CALLBACKS_H_
