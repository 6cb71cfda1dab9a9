// ConsentChanges: an operator's or application's change of a number's
// consent, with the confirmation text it sends. Each change decides inside
// the transaction that writes it: the number's row is locked first, so a
// STOP stored a moment earlier is seen (an opt-in is then refused) and one
// stored a moment later waits for this change and wins after it.
//
//  - "in": refused while the manual opt-out lock is set; otherwise written
//    (lifting nothing else), with its confirmation queued in the same
//    transaction when the status changes.
//  - "out" with a confirmation, when the status changes: the confirmation
//    is queued carrying the change, which is written once the confirmation
//    ends (consent/consent_finalizer.h). When the confirmation cannot be
//    queued, the opt-out is written at once.
//  - anything else: written at once.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_OPS_CONSENT_CHANGES_H_
#define LARK_WIRE_OPS_CONSENT_CHANGES_H_

#include <cstdint>
#include <functional>
#include <string>

#include "consent/consent_store.h"
#include "core/errors.h"
#include "core/json.h"
#include "intake/intake.h"
#include "storage/db.h"

namespace lw {

struct ConsentUpdate {
  std::string phone;   // E.164
  std::string status;  // "in", "out" or "none"
  std::string source;
  std::string userRef;
  std::string accountRef;
  std::string tenantRef;
  std::string textVersion;
  std::string text;
  Json audit;  // the request's audit_metadata, or null
  bool sendConfirmation = true;
  // The application whose key made the change ("" for the administrator):
  // its confirmation text is queued as that application's message.
  std::string appId;
  std::string appName;
};

enum class ConsentUpdateOutcome {
  kWritten,   // stored now
  kDeferred,  // waits for its confirmation to end ("out")
  kLocked,    // "in" refused: the number is under the manual opt-out lock
};

struct ConsentUpdateResult {
  ConsentUpdateOutcome outcome = ConsentUpdateOutcome::kWritten;
  // The number's record after the change (before it, for kLocked); null
  // when it could not be read back.
  Json record;
};

class ConsentChanges {
 public:
  // `maxAttempts` is the configured maximum for the confirmation texts;
  // `wakeWorker` is called after a confirmation was queued.
  ConsentChanges(int64_t maxAttempts, Pool& db, ConsentStore& consent, Intake& intake,
                 std::function<void()> wakeWorker)
      : maxAttempts_(maxAttempts),
        db_(db),
        consent_(consent),
        intake_(intake),
        wakeWorker_(std::move(wakeWorker)) {}
  ConsentChanges(const ConsentChanges&) = delete;
  ConsentChanges& operator=(const ConsentChanges&) = delete;

  StatusOr<ConsentUpdateResult> update(const ConsentUpdate& u);

 private:
  // What commits in the change's transaction, for what follows its commit.
  struct Done {
    ConsentUpdateOutcome outcome = ConsentUpdateOutcome::kWritten;
    std::optional<ConsentWrite> written;
    Json queued;  // a confirmation queued with it, or null
  };
  Status decideAndWrite(Conn& c, const ConsentUpdate& u, Done* done);
  // Queues `body` to the number in `c`; the gate's refusal leaves `queued`
  // null and is not an error.
  Status queueConfirmation(Conn& c, const ConsentUpdate& u, const char* body, const char* source,
                           std::optional<DeferredConsentChange> deferred, Json* queued);
  Json reread(const std::string& phone);

  const int64_t maxAttempts_;
  Pool& db_;
  ConsentStore& consent_;
  Intake& intake_;
  const std::function<void()> wakeWorker_;
};

}  // namespace lw

#endif  // LARK_WIRE_OPS_CONSENT_CHANGES_H_
