// The starting point the intake tests share: an emptied test database with
// one number opted in, and a configuration without the T-Mobile daily cap,
// so that a test's many sends to that one number are never capped.
#ifndef LARK_WIRE_TESTS_SUPPORT_OPTED_IN_NUMBER_H_
#define LARK_WIRE_TESTS_SUPPORT_OPTED_IN_NUMBER_H_

#include "core/config.h"

namespace lw::testing {

// The one opted-in number.
inline constexpr char kOptedInNumber[] = "+14155550100";

// Deletes every row of the shared test database (TestDatabase::get()),
// opts kOptedInNumber in and answers testConfig() with the T-Mobile cap
// off.
Config resetToOneOptedInNumber();

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_OPTED_IN_NUMBER_H_
