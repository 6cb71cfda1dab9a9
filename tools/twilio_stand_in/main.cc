// twilio-stand-in: the local stand-in for Twilio's Messages API that
// scripts/run starts when no Twilio credentials are set.
//
//   twilio-stand-in [--account-sid=AC...] [--auth-token=...]
//                   [--sent-after-ms=1000] [--delivered-after-ms=2000]
//
// The account and token default to TWILIO_ACCOUNT_SID and TWILIO_AUTH_TOKEN
// from the environment, which, unlike arguments, other users cannot read.
//
// Prints its base URL on the first line of standard output, logs each send
// and callback on standard error, and serves until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/strings/numbers.h"
#include "core/log.h"
#include "twilio_stand_in/stand_in.h"

namespace {

// Reads "--name=value" into *out; false when the argument is another one.
bool flag(const std::string& arg, const std::string& name, std::string* out) {
  std::string prefix = "--" + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  *out = arg.substr(prefix.size());
  return true;
}

bool millis(const std::string& text, absl::Duration* out) {
  int64_t ms = 0;
  if (!absl::SimpleAtoi(text, &ms) || ms < 0) return false;
  *out = absl::Milliseconds(ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  lw::standin::StandInOptions options;
  if (const char* sid = std::getenv("TWILIO_ACCOUNT_SID"); sid != nullptr && *sid != '\0') {
    options.accountSid = sid;
  }
  if (const char* token = std::getenv("TWILIO_AUTH_TOKEN"); token != nullptr && *token != '\0') {
    options.authToken = token;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (flag(arg, "account-sid", &options.accountSid)) continue;
    if (flag(arg, "auth-token", &options.authToken)) continue;
    if (flag(arg, "sent-after-ms", &value) && millis(value, &options.sentAfter)) continue;
    if (flag(arg, "delivered-after-ms", &value) && millis(value, &options.deliveredAfter)) continue;
    std::fprintf(stderr, "twilio-stand-in: unknown or bad argument %s\n", argv[i]);
    return 2;
  }
  options.log = [](std::string_view line) {
    lw::logLine("twilio-stand-in: " + std::string(line));
  };

  lw::standin::TwilioStandIn standIn(options);
  std::printf("%s\n", standIn.baseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
