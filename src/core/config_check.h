// The checks behind loadConfigChecked(): the errors of the load under way
// and the forms the settings accept.
#ifndef LARK_WIRE_CORE_CONFIG_CHECK_H_
#define LARK_WIRE_CORE_CONFIG_CHECK_H_

#include <cstdint>
#include <string>

namespace lw {

// "must be a whole number from 1 to 64", "... of at least 1".
std::string wholeNumberForm(int64_t min, int64_t max);

}  // namespace lw

#endif  // LARK_WIRE_CORE_CONFIG_CHECK_H_
