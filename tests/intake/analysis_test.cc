/*
 * Pins down the rules for outbound text and phone numbers: encoding and segment counts, the ban on
 * embedded phone numbers, the compliance texts exempt from it, and phone normalization. The
 * functions are called directly on strings, without a database or an App. Most tests walk a table
 * and trace each row by name or input, so a failure points at its row. The tables lean on
 * boundaries, where a small change to a limit or character set would show first.
 */
#include "intake/analysis.h"

#include <string>

#include "gtest/gtest.h"

namespace lw {
namespace {

// The unit may be several bytes long: 70 repeats of the two-byte Ж give 140 bytes but 70
// characters.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

struct AnalysisCase {
  std::string name;
  std::string body;
  // Counts code points, not bytes, so a four-byte emoji is 1. Bytes that do not form valid UTF-8
  // count one each: "a" plus a cut-off two-byte sequence gives 3.
  int64_t characters;
  std::string encoding;
  int64_t segments;
};

TEST(AnalyzeMessage, CountsEncodingAndSegments) {
  // A single segment holds 160 GSM-7 or 70 UCS-2 characters. Longer texts are split into parts of
  // 153 or 67, so 306 is 2 segments and 307 is 3, while 134 is 2 and 135 is 3. One character
  // outside the GSM-7 set turns the whole body into UCS-2. Empty text still counts as one segment.
  const AnalysisCase cases[] = {
      {"empty", "", 0, "GSM-7", 1},
      {"gsm 160", repeat("a", 160), 160, "GSM-7", 1},
      {"gsm 161", repeat("a", 161), 161, "GSM-7", 2},
      {"gsm 306", repeat("a", 306), 306, "GSM-7", 2},
      {"gsm 307", repeat("a", 307), 307, "GSM-7", 3},
      {"ucs 70", repeat("\xD0\x96", 70), 70, "UCS-2", 1},    // Ж
      {"ucs 71", repeat("\xD0\x96", 71), 71, "UCS-2", 2},
      {"ucs 134", repeat("\xD0\x96", 134), 134, "UCS-2", 2},
      {"ucs 135", repeat("\xD0\x96", 135), 135, "UCS-2", 3},
      {"euro counts once", repeat("a", 159) + "€", 160, "GSM-7", 1},
      {"extension set", "^{}\\[]~|€", 9, "GSM-7", 1},
      {"greek capitals and accents", "ΔΦΓΛΩΠΨΣΘΞ èéùìòÇØøÅåÄÖÑÜ§¿äöñüà¡£¥¤@_\r\n", 40,
       "GSM-7", 1},
      {"E acute capital", "Érable", 6, "UCS-2", 1},
      {"sharp s", "Straße", 6, "UCS-2", 1},
      {"AE ligature", "Æble", 4, "UCS-2", 1},
      {"emoji is one char", "Hi \xF0\x9F\x98\x80", 4, "UCS-2", 1},
      {"emoji in long body", repeat("a", 70) + "\xF0\x9F\x98\x80", 71, "UCS-2", 2},
      {"invalid utf8 bytes count each", "ab\xFF\xFE", 4, "UCS-2", 1},
      {"truncated sequence", "a\xE2\x82", 3, "UCS-2", 1},
      {"form feed not in set", "a\fb", 3, "UCS-2", 1},
      {"backtick not in set", "`", 1, "UCS-2", 1},
      {"dollar in set", "$5", 2, "GSM-7", 1},
  };
  for (const AnalysisCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageAnalysis a = analyzeMessage(c.body);
    EXPECT_EQ(a.characterCount, c.characters);
    EXPECT_EQ(a.encodingType, c.encoding);
    EXPECT_EQ(a.estimatedSegments, c.segments);
    // isGsm7 and analyzeMessage must agree on each body.
    EXPECT_EQ(isGsm7(c.body), c.encoding == "GSM-7");
  }
}

TEST(CeilDiv, RoundsUp) {
  // An exact multiple must not round up to an extra segment, and one character more must.
  EXPECT_EQ(ceilDiv(153, 153), 1);
  EXPECT_EQ(ceilDiv(154, 153), 2);
  EXPECT_EQ(ceilDiv(1, 67), 1);
}

TEST(ValidateOutboundContent, EmbeddedPhoneNumbers) {
  // Ten digits are caught bare or with separators, brackets or a leading 1, even straight after a
  // "#".
  const char* refused[] = {
      "Call 415-555-0123 now", "(415) 555 0123", "+1 415.555.0123", "1-800-555-0199",
      "Order #4155550123",     "x 415 555\t0123", "CALL +1(415)5550123",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    std::optional<ValidationError> v = validateOutboundContent(body);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->failureType, "embedded_phone_number");
    EXPECT_EQ(v->reason,
              "This SMS cannot be sent because the approved campaign does not allow embedded "
              "phone numbers.");
    // The status must carry the same reason text, so callers can show it unchanged.
    Status s = validationStatus(*v);
    EXPECT_TRUE(isKind(s, ErrorKind::kInvalidContent));
    EXPECT_EQ(errorText(s), v->reason);
  }
  // Near misses: ten digits starting with 0 or 1 do not pass for a US number, seven digits are too
  // few, and a slash does not join groups.
  const char* allowed[] = {
      "",
      "Your code is 123456",
      "555-1234",
      "Ref 0123456789",
      "Total 1234567890",
      "415/555/0123",
      "415\v555\v0123",  // vertical tab is not a separator
      "Visit https://example.com/a?b=c",
  };
  for (const char* body : allowed) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(validateOutboundContent(body).has_value());
  }
}

TEST(IsComplianceMessage, KeywordsAndFixedTexts) {
  const std::string optOut =
      "You have successfully been unsubscribed. You will not receive any more messages from "
      "this number. Reply START to resubscribe.";
  // Keywords match in either case after trimming, but must be the whole message. The fixed texts
  // must match exactly: one added blank or a change to lower case is enough to lose the exemption.
  const struct {
    std::string body;
    bool want;
  } cases[] = {
      {" stop ", true},
      {"Start", true},
      {"\u00A0help\n", true},  // Unicode blank trimmed
      {"subscribe", true},
      {"STOP please", false},
      {"UNSTOP", false},
      {"CANCEL", false},
      {optOut, true},
      {optOut + " ", false},
      {"Reply STOP to unsubscribe. Msg&Data Rates May Apply.", true},
      {"reply stop to unsubscribe. msg&data rates may apply.", false},
      {"You're now opted in to receive SMS updates from Brellix. Message frequency varies. "
       "Reply STOP to opt out or HELP for support.",
       true},
      {"Brellix test message: SMS notifications are working for your account. No action is "
       "required. Reply HELP for help or STOP to opt out.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(isComplianceMessage(c.body), c.want);
  }
}

TEST(ValidateOutboundContent, ComplianceTextIsExemptEvenWithANumber) {
  // A keyword passes; the same number inside any other text does not.
  EXPECT_FALSE(validateOutboundContent("STOP").has_value());
  // With the number added, the body is no longer a bare keyword, so the phone number check
  // applies.
  EXPECT_TRUE(validateOutboundContent("STOP 415-555-0123").has_value());
}

TEST(NormalizePhone, Table) {
  // A valid E.164 number passes as it is, with 8 to 15 digits after the plus. Otherwise
  // punctuation is dropped, and 10 digits, or 11 starting with 1, become a +1 number. "+44 20 7946
  // 0958" fails because its spaces rule out the first way and its 12 digits the second.
  const struct {
    std::string in;
    std::string want;  // "" means an error
  } cases[] = {
      {" +14155550123 ", "+14155550123"},
      {"(415) 555-0123", "+14155550123"},
      {"+1 (415) 555-0123", "+14155550123"},
      {"14155550123", "+14155550123"},
      {"+442079460958", "+442079460958"},
      {"+44 20 7946 0958", ""},
      {"0123456789", "+10123456789"},
      {"+1234567", ""},
      {"+12345678", "+12345678"},
      {"+1234567890123456", ""},
      {"+0123456789", "+10123456789"},  // not E.164, but 10 digits once stripped
      {"24155550123", ""},
      {"", ""},
      {"\u2003415.555.0123\u2003", "+14155550123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StatusOr<std::string> got = normalizePhone(c.in);
    if (c.want.empty()) {
      // Must stop here if a value came back, since there would be no error text to compare.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errorText(got.status()), "phone number must be a valid E.164 or US number");
    } else {
      ASSERT_TRUE(got.ok()) << errorText(got.status());
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace lw
