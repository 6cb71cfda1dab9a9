// Outside text on its way into a log line: whatever comes in, the line is
// one line of valid UTF-8, short, and holds no long run of digits. And the
// floor every line gets (lineForLog) leaves no control character and no
// number in international form, whatever the text.
#include "core/log.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = lw::fuzz::asText(data, size);
  const size_t max = size % 97 + 3;
  std::string line = lw::logSafe(text, max);
  FUZZ_CHECK(line.size() <= max + 3);
  FUZZ_CHECK(!lw::hasControlChar(line));
  FUZZ_CHECK(lw::toValidUtf8(line) == line);
  int digits = 0;
  for (char c : line) {
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    FUZZ_CHECK(digits < 7);
  }
  std::string floor = lw::lineForLog(text);
  FUZZ_CHECK(!lw::hasControlChar(floor));
  FUZZ_CHECK(floor.size() <= text.size());
  for (size_t i = 0; i < floor.size(); ++i) {
    size_t j = floor[i] == '+' ? i + 1 : floor.compare(i, 3, "%2B") == 0 ? i + 3 : i;
    if (j == i) continue;
    size_t end = j;
    while (end < floor.size() && floor[end] >= '0' && floor[end] <= '9') ++end;
    FUZZ_CHECK(end - j < 7);
  }
  return 0;
}
