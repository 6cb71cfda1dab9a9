/*
 * Signs requests by running a node script: they go as a JSON array into a temporary file, and the
 * output is read back as one signature per line, in request order. postSignedForms() signs all its
 * forms in one run and then sends each through call(). The single-item functions wrap the batch
 * ones, so each of their calls starts node anew.
 */
#include "support/twilio_signer.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "gtest/gtest.h"
#include "support/test_app.h"

namespace lw::testing {
namespace {

std::filesystem::path fixturePath() {
  // Two parents up from tests/support/twilio_signer.cc is tests. A relative __FILE__ resolves only
  // from the directory the compiler ran in.
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" /
         "twilio_sign.js";
}

}  // namespace

std::vector<std::string> twilioSignatures(const std::vector<SignRequest>& requests) {
  // Sized up front, so callers may index by request even when the run fails.
  std::vector<std::string> out(requests.size());
  Json list = Json::array();
  for (const SignRequest& r : requests) {
    Json params = Json::object();
    for (const auto& [k, v] : r.params) {
      // Plain assignment would keep the last value of a repeated name instead.
      if (!params.contains(k)) params[k] = v;
    }
    list.push_back({{"token", r.token}, {"url", r.url}, {"params", params}});
  }
  char file[] = "/tmp/lw-twilio-sign-XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return out;
  }
  std::string text = list.dump();
  // After a short write the script is not started, as it would read cut JSON.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::string cmd = "node '" + fixturePath().string() + "' '" + file + "'";
  FILE* p = written ? popen(cmd.c_str(), "r") : nullptr;
  std::string result;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    // This is a wait status, not the exit code: on Linux exit code 1 shows as 256.
    int rc = pclose(p);
    if (rc != 0) ADD_FAILURE() << cmd << " exited with " << rc;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  unlink(file);
  size_t i = 0, pos = 0;
  // "a\nb\n" and "a\nb" both give "a" and "b"; lines beyond the number of requests are ignored.
  while (i < out.size() && pos < result.size()) {
    size_t nl = result.find('\n', pos);
    if (nl == std::string::npos) nl = result.size();
    out[i++] = result.substr(pos, nl - pos);
    pos = nl + 1;
  }
  if (i != out.size()) ADD_FAILURE() << "signer returned " << i << " of " << out.size();
  return out;
}

std::string twilioSignature(const SignRequest& request) {
  return twilioSignatures({request}).front();
}

std::string encodeForm(const QueryPairs& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Repeated names are all written, so picking the first value is left to the receiver.
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::vector<HttpResponse> postSignedForms(App& app, const std::string& target,
                                          const std::vector<QueryPairs>& forms) {
  std::vector<SignRequest> requests;
  for (const QueryPairs& form : forms) {
    // The signature covers the URL, so host and port must equal the defaults in call(); changing
    // only one of the two makes the signatures fail.
    requests.push_back({app.config().twilioAuthToken, "http://127.0.0.1:3230" + target, form});
  }
  std::vector<std::string> sigs = twilioSignatures(requests);
  std::vector<HttpResponse> out;
  for (size_t i = 0; i < forms.size(); ++i) {
    out.push_back(call(app, "POST", target, encodeForm(forms[i]),
                       {{"Content-Type", "application/x-www-form-urlencoded"},
                        {"X-Twilio-Signature", sigs[i]}}));
  }
  return out;
}

HttpResponse postSignedForm(App& app, const std::string& target, const QueryPairs& form) {
  return postSignedForms(app, target, {form}).front();
}

}  // namespace lw::testing
