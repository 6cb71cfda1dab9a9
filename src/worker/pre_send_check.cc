#include "worker/pre_send_check.h"

namespace lw {
namespace {

const RetrySafetyResult kHardError = {"message has retry-blocking Twilio error",
                                      "hard_twilio_error"};

}  // namespace

RetrySafetyResult PreSendCheck::check(const QueueItem& item) {
  if (item.hardError) return kHardError;
  return answer(item, gate_.decide(candidateOf(item)));
}

RetrySafetyResult PreSendCheck::checkBeforePost(QueueItem& item) {
  if (item.hardError) return kHardError;
  return answer(item, gate_.decideForPost(item));
}

RetrySafetyResult PreSendCheck::answer(const QueueItem& item, const GateVerdict& verdict) {
  if (verdict.allowed()) return {};
  if (verdict.refusal == Refusal::kCapExceeded) gate_.noteCapRefusal(candidateOf(item));
  // A failed read is kept on the item and shown to operators: in fixed
  // words, never the database's own text.
  if (verdict.refusal == Refusal::kLookupFailed) {
    // The database gone (a cluster node lost mid-check) says nothing about
    // the message: the worker gives it back to be checked again.
    const bool unavailable = isKind(verdict.lookupError, ErrorKind::kUnavailable);
    return {"the send decision could not be read from the database",
            unavailable ? kDatabaseUnavailableCode : refusalCode(verdict)};
  }
  return {errorText(refusalError(verdict)), refusalCode(verdict)};
}

}  // namespace lw
