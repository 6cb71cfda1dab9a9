/*
 * Keeps a component and a request id for each thread, which log lines read through the two
 * accessors. A LogScope moves the current pair into itself, installs its own, and moves the old
 * pair back when destroyed, so nested scopes must end in reverse order. Request ids are either a
 * caller's, once checked, or random ones made here.
 */
#include "core/log_context.h"

#include <openssl/rand.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace lw {
namespace {

struct ThreadLogContext {
  std::string component = "service";
  std::string requestId;
};

ThreadLogContext& context() {
  thread_local ThreadLogContext c;
  return c;
}

}  // namespace

LogScope::LogScope(std::string_view component, std::string_view requestId)
    : previousComponent_(std::move(context().component)),
      previousRequestId_(std::move(context().requestId)) {
  context().component = std::string(component);
  context().requestId = std::string(requestId);
}

LogScope::~LogScope() {
  context().component = std::move(previousComponent_);
  context().requestId = std::move(previousRequestId_);
}

// The reference is to the live context, so a LogScope that opens or closes changes the text behind
// it.
const std::string& currentLogComponent() { return context().component; }
const std::string& currentRequestId() { return context().requestId; }

bool wellFormedRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdChars) return false;
  size_t digitRun = 0;
  for (char c : id) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
    // A character that is no digit restarts the count, so "123456-789" passes.
    digitRun = absl::ascii_isdigit(static_cast<unsigned char>(c)) ? digitRun + 1 : 0;
    if (digitRun >= kPhoneLikeDigits) return false;
  }
  return true;
}

std::string newRequestId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Never without an id: the clock then, which is unique enough for a log.
    return absl::StrCat("t", absl::ToUnixNanos(absl::Now()));
  }
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace lw
