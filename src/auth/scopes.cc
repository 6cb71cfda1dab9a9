/*
 * Converts scopes between bit masks and their names. Parsing and listing both walk kEvery and
 * compare through scopeName, so the text scopeText writes for a nonempty set of known bits reads
 * back as the same bits.
 */
#include "auth/scopes.h"

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "core/text.h"

namespace lw {
namespace {

// A scope left out here could be neither parsed nor listed. The order is the order of names in
// stored text.
constexpr Scope kEvery[] = {Scope::kSend, Scope::kRead, Scope::kOperate, Scope::kMetrics,
                            Scope::kAdmin};

}  // namespace

std::string scopeName(Scope s) {
  switch (s) {
    case Scope::kSend: return "send";
    case Scope::kRead: return "read";
    case Scope::kOperate: return "operate";
    case Scope::kMetrics: return "metrics";
    case Scope::kAdmin: return "admin";
  }
  // Reached only by a value outside the enumerators.
  return "admin";
}

StatusOr<uint32_t> parseScopes(const std::vector<std::string>& names) {
  uint32_t bits = 0;
  for (const std::string& raw : names) {
    const std::string_view name = trimSpace(raw);
    bool known = false;
    for (Scope s : kEvery) {
      if (name == scopeName(s)) {
        bits |= static_cast<uint32_t>(s);
        known = true;
      }
    }
    // One unknown name refuses the whole list, while a repeated name just sets its bit again.
    if (!known) {
      return makeError(ErrorKind::kInvalidInput,
                       "unknown scope; scopes are send, read, operate, metrics and admin");
    }
  }
  if (bits == 0) return makeError(ErrorKind::kInvalidInput, "a key needs at least one scope");
  return bits;
}

StatusOr<uint32_t> parseScopeText(std::string_view text) {
  // Blank pieces are dropped, so "send, ,read" gives two names; a text of only commas gives none
  // and is refused by parseScopes.
  std::vector<std::string> names = absl::StrSplit(absl::string_view(text.data(), text.size()), ',', absl::SkipWhitespace());
  return parseScopes(names);
}

std::vector<std::string> scopeNames(uint32_t scopes) {
  std::vector<std::string> names;
  for (Scope s : kEvery) {
    // Bits that belong to no scope are left out silently.
    if (scopes & static_cast<uint32_t>(s)) names.emplace_back(scopeName(s));
  }
  return names;
}

std::string scopeText(uint32_t scopes) { return absl::StrJoin(scopeNames(scopes), ","); }

}  // namespace lw
