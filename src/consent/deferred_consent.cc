/*
 * Turns request metadata into an optional consent change; both keys are read through one helper
 * that gives "" for a missing key or a non-object, so null metadata means no change, not an error.
 */
#include "consent/deferred_consent.h"

namespace lw {
namespace {

std::string stringAt(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? "" : stringAny(*it);
}

}  // namespace

StatusOr<std::optional<DeferredConsentChange>> deferredConsentFromMetadata(
    const Json& metadata, const std::string& requestSource) {
  const std::string status = stringAt(metadata, "consent_finalize_status");
  if (status.empty()) return std::optional<DeferredConsentChange>();
  // The match is case-sensitive: "OUT" is an error, while an empty status has already returned as
  // no change.
  if (status != "in" && status != "out" && status != "none") {
    return makeError(ErrorKind::kInvalidInput, "consent_finalize_status must be in, out, or none");
  }
  std::string source = stringAt(metadata, "consent_finalize_source");
  if (source.empty()) source = requestSource;
  return std::optional<DeferredConsentChange>(
      DeferredConsentChange{.status = status, .source = source, .details = metadata});
}

}  // namespace lw
