// Which callback URLs a calling application may name: only https URLs
// whose host is on LARK_WIRE_CALLBACK_ALLOWED_HOSTS (or http ones for a
// host listed as "http://host"), so events cannot be pointed at arbitrary
// internal addresses.
#ifndef LARK_WIRE_CORE_CALLBACK_URL_H_
#define LARK_WIRE_CORE_CALLBACK_URL_H_

#include <string_view>
#include <vector>

#include "core/callback_settings.h"
#include "core/errors.h"

namespace lw {

// The longest callback URL stored.
inline constexpr size_t kMaxCallbackUrlBytes = 2048;

// OK when `url` may receive events; otherwise a kInvalidInput error whose
// text says why ("callback_url ...").
Status checkCallbackUrl(std::string_view url, const std::vector<AllowedCallbackHost>& allowed);

}  // namespace lw

#endif  // LARK_WIRE_CORE_CALLBACK_URL_H_
