// The form in which a body we sent and a body Twilio lists are compared.
#ifndef LARK_WIRE_TWILIO_MATCH_TEXT_H_
#define LARK_WIRE_TWILIO_MATCH_TEXT_H_

#include <string>
#include <string_view>

namespace lw {

// Twilio's "smart encoding" may rewrite a body before storing it: it
// replaces Unicode characters that have a GSM-7 look-alike with it, so the
// body its list shows can differ from the one we posted. Both sides are
// put through this function before they are compared; it yields the same
// text for a body and any rewrite of it:
//  - each character smart encoding replaces becomes its ASCII form: curly
//    and other look-alike quotes and primes become ' or " (and "`" and "´"
//    become '), dashes, hyphens, the minus sign and the bullet become -,
//    "…" becomes "...", "‼" "!!", fractions "1/2" and the like, and
//    full-width and other look-alike punctuation its ASCII character;
//  - every white space character (ASCII, no-break and the other Unicode
//    spaces, the zero-width space, line and paragraph separators) counts
//    as a space; then the text is trimmed and each run of spaces becomes
//    one.
// Everything else, letters with accents and emoji included, stays as it
// is. It works on whole UTF-8 characters; bytes that are not valid UTF-8
// are kept as they are.
std::string normalizeForMatch(std::string_view text);

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_MATCH_TEXT_H_
