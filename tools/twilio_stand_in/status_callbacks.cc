/*
 * Signs status callbacks and posts them from a single worker thread. schedule() puts a callback on
 * a queue ordered by due time and wakes run(), which sleeps until the earliest is due and hands it
 * to post(). The mutex guards the queue, the sequence counter and the stop flag, but is not held
 * while posting.
 */
#include "twilio_stand_in/status_callbacks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <map>

#include "absl/strings/str_cat.h"

namespace lw::standin {

std::string twilioRequestSignature(std::string_view authToken, std::string_view url,
                                   const QueryPairs& form) {
  std::map<std::string, std::string> sorted;  // byte order; first value wins
  for (const auto& [name, value] : form) sorted.emplace(name, value);
  std::string data(url);
  // Names and values are joined without separators or escaping: URL "u" with B=2 and A=1 gives
  // "uA1B2".
  for (const auto& [name, value] : sorted) absl::StrAppend(&data, name, value);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), authToken.data(), static_cast<int>(authToken.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  // Base64 turns every 3 bytes, rounded up, into 4 characters: a 20-byte SHA-1 digest needs 28.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((length + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                             static_cast<int>(length)));
  return out;
}

StatusCallbackSender::StatusCallbackSender(std::string authToken, Log log)
    : authToken_(std::move(authToken)), log_(std::move(log)) {
  thread_ = std::thread([this] { run(); });
}

// Setting the flag under the mutex keeps run() from missing the wakeup between its check and its
// wait. The join lasts until a post already under way has finished.
StatusCallbackSender::~StatusCallbackSender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StatusCallbackSender::schedule(std::string url, QueryPairs form, absl::Duration after) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push(Callback{absl::Now() + after, nextSeq_++, std::move(url), std::move(form)});
  }
  changed_.notify_all();
}

void StatusCallbackSender::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    absl::Duration wait = pending_.top().due - absl::Now();
    if (wait > absl::ZeroDuration()) {
      // A wakeup may mean an earlier callback or a stop, so the loop checks everything again
      // instead of posting straight away.
      changed_.wait_for(lock, absl::ToChronoNanoseconds(wait));
      continue;
    }
    Callback next = pending_.top();
    pending_.pop();
    // Released during the request so that a slow receiver blocks neither schedule() nor the
    // setting of the stop flag.
    lock.unlock();
    post(next);
    lock.lock();
  }
}

// The body keeps the form's order and is escaped, while the signature is computed from the raw
// values.
void StatusCallbackSender::post(const Callback& callback) {
  std::string body;
  for (const auto& [name, value] : callback.form) {
    if (!body.empty()) body += '&';
    absl::StrAppend(&body, queryEscape(name), "=", queryEscape(value));
  }
  ClientRequest request;
  request.url = callback.url;
  request.body = std::move(body);
  request.headers = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"X-Twilio-Signature", twilioRequestSignature(authToken_, callback.url, callback.form)}};
  std::string what = absl::StrCat("status callback \"", queryFirst(callback.form, "MessageStatus"),
                                  "\" for ", queryFirst(callback.form, "MessageSid"), " to ",
                                  callback.url);
  StatusOr<ClientResponse> answer = http_.send(request);
  // No answer at all is told apart from a non-2xx one, such as 302 (302 / 100 is 3), whose body is
  // logged up to 200 bytes.
  if (!answer.ok()) {
    log_(absl::StrCat(what, " failed: ", answer.status().message()));
  } else if (answer->status / 100 != 2) {
    log_(absl::StrCat(what, " answered ", answer->status, ": ", answer->body.substr(0, 200)));
  } else {
    log_(absl::StrCat(what, " answered ", answer->status));
  }
}

}  // namespace lw::standin
