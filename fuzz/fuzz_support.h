// Helpers shared by the fuzz targets: a check that aborts (so libFuzzer
// and the corpus replay both report it) and a splitter that cuts one input
// into the several texts a target feeds to the code under test.
#ifndef LARK_WIRE_FUZZ_FUZZ_SUPPORT_H_
#define LARK_WIRE_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                   \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

namespace lw::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at each "\x01" byte into exactly `n` pieces; missing pieces
// are empty, and the last piece keeps any further separators.
inline std::vector<std::string> pieces(std::string_view input, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t cut = input.find('\x01');
    if (cut == std::string_view::npos) break;
    out.emplace_back(input.substr(0, cut));
    input.remove_prefix(cut + 1);
  }
  out.emplace_back(input);
  out.resize(n);
  return out;
}

}  // namespace lw::fuzz

#endif  // LARK_WIRE_FUZZ_FUZZ_SUPPORT_H_
