// The test suite's fake Twilio as a standalone process for scripts/bench:
// every send is answered 201 with a fresh SID, at once or after the delay
// given in milliseconds as the third argument (a real round trip). Prints
// its base URL, then serves until SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/fake_twilio.h"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const char* sid = argc > 1 ? argv[1] : "ACbench";
  const char* token = argc > 2 ? argv[2] : "benchtoken";
  lw::testing::FakeTwilio twilio(sid, token);
  const int delayMs = argc > 3 ? std::atoi(argv[3]) : 0;
  twilio.setDefault(
      lw::testing::FakeTwilio::Reply::created("").after(std::chrono::milliseconds(delayMs)));
  std::printf("%s\n", twilio.baseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("requests=%zu\n", twilio.count());
  return 0;
}
