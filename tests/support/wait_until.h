// Waiting in a test for work another thread or process does.
#ifndef LARK_WIRE_TESTS_SUPPORT_WAIT_UNTIL_H_
#define LARK_WIRE_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

namespace lw::testing {

// Asks `done` every 20 ms until it holds or `limit` has passed, and answers
// its last answer, so a test fails on the condition and not on the clock.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_WAIT_UNTIL_H_
