// Phone numbers from request bodies, paths and webhooks: normalising never
// fails hard, yields E.164 only, and is idempotent.
#include "fuzz/fuzz_support.h"
#include "intake/analysis.h"
#include "re2/re2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 e164(R"(\+[1-9][0-9]{7,14})");
  lw::StatusOr<std::string> phone = lw::normalizePhone(lw::fuzz::asText(data, size));
  if (!phone.ok()) return 0;
  FUZZ_CHECK(RE2::FullMatch(*phone, e164));
  lw::StatusOr<std::string> again = lw::normalizePhone(*phone);
  FUZZ_CHECK(again.ok() && *again == *phone);
  return 0;
}
