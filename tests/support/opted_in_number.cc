/*
 * Empties the shared test database first, so the plain INSERT meets no older row for the number,
 * then turns the cap off in the returned configuration.
 */
#include "support/opted_in_number.h"

#include <string>

#include "support/test_app.h"
#include "support/test_db.h"

namespace lw::testing {

Config resetToOneOptedInNumber() {
  TestDatabase& db = TestDatabase::get();
  db.reset();
  db.must("INSERT INTO sms_consent_numbers (phone_e164, status) VALUES (?, 'in')",
          {std::string(kOptedInNumber)});
  Config cfg = testConfig();
  cfg.tmobileDailyCap = 0;
  return cfg;
}

}  // namespace lw::testing
