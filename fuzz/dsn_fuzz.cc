// Data source names and the duration texts inside them: parsing never
// fails hard, and a refusal never repeats the password.
#include <algorithm>

#include "core/config.h"
#include "fuzz/fuzz_support.h"
#include "storage/db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = lw::fuzz::asText(data, size);
  lw::StatusOr<lw::Dsn> parsed = lw::parseDsn(text);
  if (parsed.ok()) {
    FUZZ_CHECK(parsed->port >= 1 && parsed->port <= 65535);
    FUZZ_CHECK(!parsed->charset.empty());
  }

  // The same text as the password of an otherwise good DSN. Only a
  // password the error texts cannot hold by chance is looked for: one with
  // a byte no fixed text has, that the rest of the DSN does not repeat,
  // even once decoded.
  std::vector<std::string> in = lw::fuzz::pieces(text, 2);
  const std::string& password = in[0];
  const std::string rest = "tcp(db:3306)/sms?" + in[1];
  lw::StatusOr<lw::Dsn> withPassword = lw::parseDsn("app:" + password + "@" + rest);
  const bool unusual = std::any_of(password.begin(), password.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 ||
           std::string_view("#!~^").find(c) != std::string_view::npos;
  });
  // With a harmless password the error may already hold the text: fixed
  // words around a parameter name taken from the rest ('ameter "@e\x84"'
  // beside the key "@e\x84"). Such a password is there by chance, not
  // echoed.
  lw::StatusOr<lw::Dsn> harmless = lw::parseDsn("app:pw@" + rest);
  const std::string harmlessText = harmless.ok() ? "" : std::string(harmless.status().message());
  const bool telling = password.size() >= 4 && unusual &&
                       in[1].find_first_of("%+") == std::string::npos &&
                       rest.find(password) == std::string::npos &&
                       harmlessText.find(password) == std::string::npos;
  if (!withPassword.ok() && telling) {
    FUZZ_CHECK(std::string(withPassword.status().message()).find(password) ==
               std::string::npos);
  }
  // No slash after the address: the parser may take part of the password
  // for the database name and parameters, and must still not echo it.
  lw::StatusOr<lw::Dsn> noSlash = lw::parseDsn("app:" + password + "@tcp(db)");
  if (!noSlash.ok() && password.size() >= 4 && unusual) {
    FUZZ_CHECK(std::string(noSlash.status().message()).find(password) == std::string::npos);
  }

  absl::Duration d;
  (void)lw::parseDuration(text, &d);
  for (absl::Duration step : lw::parseRetrySchedule(text)) FUZZ_CHECK(step > absl::ZeroDuration());
  return 0;
}
