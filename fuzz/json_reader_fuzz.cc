// Request bodies through the JSON reader: no crash or hang at any depth or
// size, and whatever decodes encodes to text that decodes to the same value.
#include "core/json.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lw::Json;
  using lw::JsonType;
  std::string_view text = lw::fuzz::asText(data, size);

  lw::StatusOr<Json> value = lw::decodeJson(text);
  if (value.ok()) {
    std::string encoded = lw::encodeJson(*value);
    FUZZ_CHECK(!encoded.empty());  // nothing decoded is NaN or infinite
    lw::StatusOr<Json> again = lw::decodeJson(encoded);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *value);
  }

  lw::HttpRequest r;
  r.body = std::string(text);
  lw::StatusOr<Json> fields = lw::readJson(r, {{"to", JsonType::kString},
                                               {"body", JsonType::kString},
                                               {"metadata", JsonType::kObject},
                                               {"max_attempts", JsonType::kInt},
                                               {"dry_run", JsonType::kBool},
                                               {"extra", JsonType::kAny}});
  if (fields.ok()) {
    FUZZ_CHECK(fields->is_object());
    if (fields->contains("max_attempts")) FUZZ_CHECK((*fields)["max_attempts"].is_number_integer());
    FUZZ_CHECK(!lw::encodeJson(*fields).empty());
  }
  return 0;
}
