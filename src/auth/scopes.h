// Scope names as keys are created with and listed: "send", "read",
// "operate", "metrics", "admin", comma-separated.
#ifndef LARK_WIRE_AUTH_SCOPES_H_
#define LARK_WIRE_AUTH_SCOPES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.h"
#include "core/errors.h"

namespace lw {

std::string scopeName(Scope s);

// The bits of a list of names (an array of strings or one comma-separated
// text); kInvalidInput naming an unknown scope, or for an empty list.
StatusOr<uint32_t> parseScopes(const std::vector<std::string>& names);
StatusOr<uint32_t> parseScopeText(std::string_view text);

// The names of the set bits, in the order of Scope, comma-separated.
std::string scopeText(uint32_t scopes);
std::vector<std::string> scopeNames(uint32_t scopes);

}  // namespace lw

#endif  // LARK_WIRE_AUTH_SCOPES_H_
