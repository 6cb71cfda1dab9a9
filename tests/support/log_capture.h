// Collects the service's log lines for the lifetime of the object.
#ifndef LARK_WIRE_TESTS_SUPPORT_LOG_CAPTURE_H_
#define LARK_WIRE_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace lw::testing {

// The sink keeps a pointer to this object, hence no copies, and the destructor unhooks it before
// the lines go away.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      // Lines may arrive from several threads.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy, so a test can walk it while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_LOG_CAPTURE_H_
