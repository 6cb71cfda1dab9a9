// Which Host header values the front takes as a host and port.
#include "core/http.h"

#include <string>

#include "gtest/gtest.h"

namespace lw {
namespace {

TEST(ValidHostPort, NamesAndAddressesWithAnOptionalPort) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters. The
  // last label stays short of 63, so adding one letter breaks only the total length and not the
  // label limit.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    bool valid;
  };
  // Limits are tried from both sides: port 65535 passes while 0 and 65536 fail, and a label of 63
  // passes while 64 fails. An IPv6 address needs its brackets, and a name may not stand in them.
  const Case cases[] = {
      {"lark.example.com", true},
      {"lark.example.com:8443", true},
      {"lark.example.com.", true},
      {"127.0.0.1:3230", true},
      {"[::1]", true},
      {"[::1]:3230", true},
      {"[2001:db8::ffff:192.0.2.1]:1", true},
      {"localhost:65535", true},
      {label63 + ".example", true},
      {name253, true},
      // Not a host and port.
      {"", false},
      {":443", false},
      {"lark.example.com:", false},
      {"lark.example.com:0", false},
      {"lark.example.com:65536", false},
      {"lark.example.com:443:443", false},
      {"lark.example.com:+443", false},
      {"other@lark.example.com", false},
      {"lark.example.com/webhooks", false},
      {"lark.example.com?x", false},
      {"lark.example.com#x", false},
      {"lark example.com", false},
      {"lark.example.com\r\nX-Injected: 1", false},
      {"lark..example.com", false},
      {".lark.example.com", false},
      {"lark_example.com", false},
      {"lärk.example.com", false},
      {"lark%2eexample.com", false},
      {label63 + "a.example", false},
      {name253 + "c", false},
      {"[::1", false},
      {"::1", false},
      {"[lark.example.com]", false},
      {"[:1]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validHostPort(c.host), c.valid) << "'" << c.host << "'";
  }
}

}  // namespace
}  // namespace lw
