/*
 * Has a node script check recorded deliveries: the secret, three headers and the body of each go
 * as JSON through a temporary file, and the output is read back as one line per request. A failed
 * run adds a test failure and leaves the unanswered entries empty.
 */
#include "support/webhook_verifier.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "gtest/gtest.h"

namespace lw::testing {
namespace {

std::filesystem::path fixturePath() {
  // Built from the path seen by the compiler, so the source tree must still be there when the test
  // runs.
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" /
         "webhook_verify.js";
}

}  // namespace

std::vector<std::string> verifyWebhooks(const std::string& secret,
                                        const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out(requests.size());
  Json list = Json::array();
  for (const RecordedRequest& r : requests) {
    Json headers = Json::object();
    for (const char* name : {"webhook-id", "webhook-timestamp", "webhook-signature"}) {
      headers[name] = r.header(name);
    }
    list.push_back({{"secret", secret}, {"headers", headers}, {"body", r.body}});
  }
  char file[] = "/tmp/lw-webhook-verify-XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return out;
  }
  // dump() throws on text that is not valid UTF-8, so the recorded bodies must be UTF-8.
  const std::string text = list.dump();
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const std::string cmd = "node '" + fixturePath().string() + "' '" + file + "'";
  FILE* p = written ? popen(cmd.c_str(), "r") : nullptr;
  std::string result;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    // After a non-zero exit, whatever the script printed is still read below.
    if (int rc = pclose(p); rc != 0) ADD_FAILURE() << cmd << " exited with " << rc;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  // pclose() has waited for node to end, so the script no longer needs the file.
  unlink(file);
  size_t i = 0, pos = 0;
  while (i < out.size() && pos < result.size()) {
    size_t nl = result.find('\n', pos);
    if (nl == std::string::npos) nl = result.size();
    out[i++] = result.substr(pos, nl - pos);
    pos = nl + 1;
  }
  if (i != out.size()) ADD_FAILURE() << "verifier answered " << i << " of " << out.size();
  return out;
}

}  // namespace lw::testing
