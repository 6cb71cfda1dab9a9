/*
 * Pure text rules applied to a message before it is queued. The body is decoded code point by code
 * point to choose an encoding and estimate its segments, and is searched for a phone number unless
 * it is one of the exempt compliance texts. Phone numbers are reduced to one E.164 spelling.
 * Nothing here keeps state between calls.
 */
#include "intake/analysis.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "re2/re2.h"

namespace lw {
namespace {

// Both patterns are compiled during static initialisation and only read
// afterwards, so every task can share them.
const RE2 e164Pattern(R"(^\+[1-9][0-9]{7,14}$)");
// Used with PartialMatch and without word boundaries, so it also matches inside a longer run of
// digits. Separators are optional: "(212) 555-0123" and "2125550123" both match, while
// "123-456-7890" does not, because the area code must start with 2 to 9.
const RE2 phoneInBody(
    R"((?i)(?:\+?1[\s.\-]*)?(?:\([2-9][0-9]{2}\)|[2-9][0-9]{2})[\s.\-]*[2-9][0-9]{2}[\s.\-]*[0-9]{4})");

// GSM 03.38 default alphabet at 0x00-0x1A and 0x20-0x7F. The escape code and
// the four letters at 0x1C-0x1F (Æ æ ß É) are left out on purpose.
constexpr char32_t kGsm7Basic[] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r',
    U'Å', U'å', U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ',
    U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-',
    U'.', U'/', U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';',
    U'<', U'=', U'>', U'?', U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I',
    U'J', U'K', U'L', U'M', U'N', U'O', U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W',
    U'X', U'Y', U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§', U'¿', U'a', U'b', U'c', U'd', U'e',
    U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o', U'p', U'q', U'r', U's',
    U't', U'u', U'v', U'w', U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};
// 27 characters from 0x00-0x1A plus 96 from 0x20-0x7F; a dropped or doubled entry stops the build.
static_assert(std::size(kGsm7Basic) == 123);

// The extension table without form feed.
constexpr char32_t kGsm7Extension[] = {U'^', U'{', U'}', U'\\', U'[', U']', U'~', U'|', U'€'};

bool inGsm7(char32_t r) {
  return std::find(std::begin(kGsm7Basic), std::end(kGsm7Basic), r) != std::end(kGsm7Basic) ||
         std::find(std::begin(kGsm7Extension), std::end(kGsm7Extension), r) !=
             std::end(kGsm7Extension);
}

constexpr std::string_view kComplianceKeywords[] = {"HELP", "STOP", "START", "SUBSCRIBE"};

// Matched byte for byte, untrimmed.
constexpr std::string_view kComplianceTexts[] = {
    "You're now opted in to receive SMS updates from Brellix. Message frequency varies. "
    "Reply STOP to opt out or HELP for support.",
    "You have successfully been unsubscribed. You will not receive any more messages from "
    "this number. Reply START to resubscribe.",
    "Reply STOP to unsubscribe. Msg&Data Rates May Apply.",
    "Brellix test message: SMS notifications are working for your account. No action is "
    "required. Reply HELP for help or STOP to opt out.",
};

}  // namespace

Status validationStatus(const ValidationError& failure) {
  return makeError(ErrorKind::kInvalidContent, failure.reason);
}

// Adding b - 1 before the truncating division rounds up: ceilDiv(161, 153) is 313 / 153 = 2.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

bool isGsm7(std::string_view body) {
  while (!body.empty()) {
    char32_t r;
    int n = decodeRune(body, &r);
    if (!inGsm7(r)) return false;
    body.remove_prefix(n);
  }
  return true;
}

MessageAnalysis analyzeMessage(std::string_view body) {
  MessageAnalysis a;
  for (std::string_view rest = body; !rest.empty();) {
    char32_t r;
    rest.remove_prefix(decodeRune(rest, &r));
    ++a.characterCount;
  }
  // One character outside the GSM-7 sets moves the whole body to the smaller UCS-2 limits. A
  // message over the single-segment limit is divided by the lower per-part size: 160 GSM-7
  // characters make 1 segment, 161 make 2 and 307 make 3; 71 UCS-2 characters make 2.
  if (isGsm7(body)) {
    a.encodingType = kEncodingGsm7;
    a.estimatedSegments = a.characterCount <= 160 ? 1 : ceilDiv(a.characterCount, 153);
  } else {
    a.encodingType = kEncodingUcs2;
    a.estimatedSegments = a.characterCount <= 70 ? 1 : ceilDiv(a.characterCount, 67);
  }
  a.estimatedSegments = std::max<int64_t>(a.estimatedSegments, 1);
  return a;
}

bool isComplianceMessage(std::string_view body) {
  // The keyword has to be the entire body once trimmed and upper-cased: " stop " is exempt, "STOP
  // now" is not.
  std::string keyword = toUpper(trimSpace(body));
  for (std::string_view k : kComplianceKeywords) {
    if (keyword == k) return true;
  }
  for (std::string_view text : kComplianceTexts) {
    if (body == text) return true;
  }
  return false;
}

std::optional<ValidationError> validateOutboundContent(std::string_view body) {
  if (isComplianceMessage(body)) return std::nullopt;
  if (RE2::PartialMatch(body, phoneInBody)) {
    return ValidationError{kEmbeddedPhoneNumberReason, kEmbeddedPhoneNumberType};
  }
  return std::nullopt;
}

StatusOr<std::string> normalizePhone(std::string_view input) {
  std::string_view trimmed = trimSpace(input);
  // This has to come before the digit rules: "+4512345678" is kept as it stands, whereas its ten
  // bare digits would be taken for a US number and become "+14512345678".
  if (RE2::FullMatch(trimmed, e164Pattern)) return std::string(trimmed);
  std::string digits;
  for (char c : trimmed) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Everything but digits has been dropped, so "(212) 555-0123" becomes "+12125550123". Other
  // lengths, including no digits at all, end in the error below.
  if (digits.size() == 10) return "+1" + digits;
  if (digits.size() == 11 && digits[0] == '1') return "+" + digits;
  return absl::InvalidArgumentError(kInvalidPhoneText);
}

}  // namespace lw
