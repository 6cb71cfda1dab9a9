// Measuring an SMS body, the content policy and phone number normalisation:
// pure functions shared by every path into the outbound queue.
#ifndef LARK_WIRE_INTAKE_ANALYSIS_H_
#define LARK_WIRE_INTAKE_ANALYSIS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace lw {

inline constexpr char kEncodingGsm7[] = "GSM-7";
inline constexpr char kEncodingUcs2[] = "UCS-2";

struct MessageAnalysis {
  int64_t characterCount = 0;  // Unicode code points
  std::string encodingType;    // kEncodingGsm7 or kEncodingUcs2
  int64_t estimatedSegments = 1;
};

// A content-policy failure. Its error text is Reason.
struct ValidationError {
  std::string reason;
  std::string failureType;
};

inline constexpr char kEmbeddedPhoneNumberReason[] =
    "This SMS cannot be sent because the approved campaign does not allow embedded phone "
    "numbers.";
inline constexpr char kEmbeddedPhoneNumberType[] = "embedded_phone_number";
inline constexpr char kInvalidPhoneText[] = "phone number must be a valid E.164 or US number";

// The error of kind ErrorKind::kInvalidContent carrying the failure's reason.
Status validationStatus(const ValidationError& failure);

// (a + b - 1) / b for positive operands.
int64_t ceilDiv(int64_t a, int64_t b);

// True when every code point is in the GSM-7 basic or extension set (an
// invalid UTF-8 byte never is); true for the empty body.
bool isGsm7(std::string_view body);

MessageAnalysis analyzeMessage(std::string_view body);

// Bodies exempt from the content policy: the bare keywords and the service's
// own confirmation, footer and test texts.
bool isComplianceMessage(std::string_view body);

// nullopt when the body may be sent.
std::optional<ValidationError> validateOutboundContent(std::string_view body);

// The number in E.164 form, or an error with kInvalidPhoneText.
StatusOr<std::string> normalizePhone(std::string_view input);

}  // namespace lw

#endif  // LARK_WIRE_INTAKE_ANALYSIS_H_
