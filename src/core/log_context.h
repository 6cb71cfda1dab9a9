// What a thread's log lines say about the work it is doing: the component
// ("http", "worker", ...) and the request id of the request or queued
// message in hand. The HTTP front and the worker's senders set it for each
// request and each item; every line written meanwhile on that thread
// carries it, and a message queued meanwhile keeps the request id.
#ifndef LARK_WIRE_CORE_LOG_CONTEXT_H_
#define LARK_WIRE_CORE_LOG_CONTEXT_H_

#include <string>
#include <string_view>

namespace lw {

// Sets this thread's component and request id until it goes away, then
// puts back the ones before it. Not to be moved between threads.
class LogScope {
 public:
  LogScope(std::string_view component, std::string_view requestId);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  std::string previousComponent_;
  std::string previousRequestId_;
};

// This thread's component ("service" outside any scope) and request id
// ("" outside one).
const std::string& currentLogComponent();
const std::string& currentRequestId();

// The longest request id taken from a caller.
inline constexpr size_t kMaxRequestIdChars = 64;

// Seven digits in a row could be a phone number, which no log line holds.
inline constexpr size_t kPhoneLikeDigits = 7;

// Whether a caller's X-Request-Id is kept: 1 to 64 characters, each a
// letter, a digit, ".", "_" or "-", with no run of seven digits. Anything
// else (blanks, quotes, other bytes, a phone number) could forge log
// fields or carry someone's data, and is replaced by a new id.
bool wellFormedRequestId(std::string_view id);

// A new request id: 32 random hex digits.
std::string newRequestId();

}  // namespace lw

#endif  // LARK_WIRE_CORE_LOG_CONTEXT_H_
