#include "carrier/tmobile_cap.h"

#include "core/text.h"

namespace lw {

Status errTMobileCapExceeded() {
  return makeError(ErrorKind::kTMobileCapExceeded, kTMobileCapExceededText);
}

std::string carrierUsageKind(std::string_view carrier) {
  std::string compact;
  for (char c : carrier) {
    if (c != ' ') compact.push_back(c);
  }
  compact = toLower(compact);
  if (compact.empty()) return kUnknownCarrier;
  // Carriers' own names keep their hyphen ("T-Mobile USA, Inc."): a name
  // that says T-Mobile is T-Mobile, written either way.
  for (std::string_view word : {"tmobile", "t-mobile", "sprint", "metropcs", "metrobyt-mobile"}) {
    if (compact.find(word) != std::string::npos) return kKnownTMobile;
  }
  return kOtherCarrier;
}

}  // namespace lw
