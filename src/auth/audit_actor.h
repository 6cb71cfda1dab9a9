// The name an audit row gives the one who made a change: for an
// application's key, the application and the key's prefix (with the person
// the request names, if any, in front); for the administrator token, the
// person the request names, else `fallback`. At most 128 characters.
#ifndef LARK_WIRE_AUTH_AUDIT_ACTOR_H_
#define LARK_WIRE_AUTH_AUDIT_ACTOR_H_

#include <string>
#include <string_view>

#include "core/caller.h"

namespace lw {

std::string auditActor(const Caller& caller, std::string_view named, std::string_view fallback);

}  // namespace lw

#endif  // LARK_WIRE_AUTH_AUDIT_ACTOR_H_
