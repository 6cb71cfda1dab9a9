// Message bodies through encoding detection, segment counting, the content
// policy and the text helpers they rest on.
#include "core/text.h"
#include "fuzz/fuzz_support.h"
#include "intake/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = lw::fuzz::asText(data, size);

  lw::MessageAnalysis a = lw::analyzeMessage(body);
  // A UTF-8 character takes one to four bytes, so 5 bytes hold at least (5 + 3) / 4 = 2 characters
  // and at most 5.
  FUZZ_CHECK(a.characterCount >= static_cast<int64_t>((body.size() + 3) / 4));
  FUZZ_CHECK(a.characterCount <= static_cast<int64_t>(body.size()));
  FUZZ_CHECK(a.estimatedSegments >= 1);
  const bool gsm = lw::isGsm7(body);
  FUZZ_CHECK(a.encodingType == (gsm ? lw::kEncodingGsm7 : lw::kEncodingUcs2));
  // A lone message holds more than one part of a split message, since each part gives up room to a
  // joining header.
  const int64_t single = gsm ? 160 : 70, part = gsm ? 153 : 67;
  // An empty body lands here too and still counts as one segment.
  if (a.characterCount <= single) {
    FUZZ_CHECK(a.estimatedSegments == 1);
  } else {
    // Division rounded up: 161 GSM-7 characters give (161 + 152) / 153 = 2 segments.
    FUZZ_CHECK(a.estimatedSegments == (a.characterCount + part - 1) / part);
  }

  (void)lw::validateOutboundContent(body);
  (void)lw::isComplianceMessage(body);

  std::string valid = lw::toValidUtf8(body);
  FUZZ_CHECK(lw::toValidUtf8(valid) == valid);
  std::string_view trimmed = lw::trimSpace(body);
  FUZZ_CHECK(lw::trimSpace(trimmed) == trimmed);
  FUZZ_CHECK(lw::toUpper(lw::toUpper(body)) == lw::toUpper(body));
  return 0;
}
