/*
 * Builds the actor text from the caller and the person named in the request, giving for example
 * "Ann via Billing (lw_AbCdEfGhI)". A name of spaces alone counts as none.
 */
#include "auth/audit_actor.h"

#include "absl/strings/str_cat.h"
#include "core/text.h"

namespace lw {
namespace {

// Leaves room for " via <64-character name> (<12-character prefix>)".
constexpr size_t kMaxNamedChars = 48;

std::string firstCharacters(std::string_view text, size_t n) {
  size_t bytes = 0;
  size_t chars = 0;
  while (bytes < text.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(text[bytes]);
    // The lead byte tells a UTF-8 character's length: 0xC3 >> 5 is 6, so two bytes. Stepping by
    // whole characters keeps the cut from splitting one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    bytes += len;
    ++chars;
  }
  // A text that ends inside a character can push `bytes` past its end.
  return std::string(text.substr(0, std::min(bytes, text.size())));
}

}  // namespace

std::string auditActor(const Caller& caller, std::string_view named, std::string_view fallback) {
  const std::string person = std::string(trimSpace(named));
  if (!caller.application) return person.empty() ? std::string(fallback) : person;
  std::string who = absl::StrCat(caller.appName, " (", caller.keyPrefix, ")");
  if (person.empty()) return who;
  return absl::StrCat(firstCharacters(person, kMaxNamedChars), " via ", who);
}

}  // namespace lw
