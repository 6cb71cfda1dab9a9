// Intake: accepting an outbound message. A request to send becomes one
// message row and one queue row, in the transaction in which the send gate
// allowed it; refusals of the content policy leave a validation event
// (sms_validation_events).
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_INTAKE_INTAKE_H_
#define LARK_WIRE_INTAKE_INTAKE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "analytics/clickhouse_mirror.h"
#include "carrier/carrier_usage.h"
#include "consent/deferred_consent.h"
#include "core/callback_settings.h"
#include "core/errors.h"
#include "core/json.h"
#include "storage/db.h"
#include "intake/schedule.h"
#include "intake/send_gate.h"
#include "storage/queue_store.h"

namespace lw {

// Twilio's own limit on a message body, in characters (Unicode code points,
// as character_count counts them).
inline constexpr size_t kMaxBodyCharacters = 1600;

// OK for a body of at most kMaxBodyCharacters; otherwise kInvalidInput
// "message body must be at most 1600 characters".
Status checkBodyLength(std::string_view body);

// One message to queue.
struct OutboundRequest {
  std::string to;    // E.164
  std::string from;  // "" for the configured sender
  std::string body;
  std::string source;
  bool bypassOptIn = false;  // verification and confirmation texts
  int64_t maxAttempts = 0;   // below 1: the configured maximum
  Json metadata;             // a JSON object, or null
  // A consent change to write once the message's item ends. Without one,
  // the metadata may name it (deferredConsentFromMetadata).
  std::optional<DeferredConsentChange> deferredConsent;
  // The application the message is sent for ("" for the administrator):
  // stored on both rows, and its messages of the Pacific day are counted
  // against `dailyLimit` (0: no limit, nothing counted).
  std::string appId;
  int64_t dailyLimit = 0;
  // When set, runs inside the transaction that stores the message, with the
  // answer about to be returned; an error stores nothing and is returned.
  std::function<Status(Conn&, const Json& queued)> alsoInTx;
  // When it may go, until when, and whether it jumps the queue.
  Schedule schedule;
  // Where the message's events go instead of the default route; "" for
  // none. Checked against the allowed callback hosts.
  std::string callbackUrl;
};

class Intake {
 public:
  // `defaultMaxAttempts` is the configured maximum of attempts.
  // `callbacks` says which callback URLs a request may name (none
  // without a signing secret).
  Intake(int64_t defaultMaxAttempts, Pool& db, QueueStore& queue, SendGate& gate,
         CarrierUsage& carrier, ClickHouseMirror& mirror, CallbackSettings callbacks = {})
      : defaultMaxAttempts_(defaultMaxAttempts),
        db_(db),
        queue_(queue),
        gate_(gate),
        carrier_(carrier),
        mirror_(mirror),
        callbacks_(std::move(callbacks)) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Queues the message and answers its record (12 keys, status "queued").
  // Refusals of the request itself come first: a body over
  // kMaxBodyCharacters, a consent_finalize_status other than "in", "out"
  // or "none", a value too long for its column or max_attempts beyond its
  // column's range (all kInvalidInput). Then the send gate
  // (intake/send_gate.h) decides in its order, inside the transaction that
  // stores the message, so no consent write can come between its decision
  // and the insert; its refusal is returned as refusalError() gives it. A
  // content refusal leaves a validation event, a cap refusal a
  // "cap_blocked" usage event. An application over its daily limit is
  // refused with kQuotaExceeded after the gate and stores nothing. The
  // number's last known carrier is looked up
  // only when the metadata names none.
  StatusOr<Json> queueOutbound(const OutboundRequest& request);
  // The same inside the caller's transaction `c` (a consent change that
  // queues its confirmation with it); the caller runs committed() with the
  // answer and the request's `from` once `c` has committed. The gate's
  // refusal is returned as an error, and `*verdict` (when given) says which.
  StatusOr<Json> queueOutboundIn(Conn& c, const OutboundRequest& request,
                                 GateVerdict* verdict = nullptr);
  void committed(const Json& queued, const std::string& from);

  // Batch intake (intake/intake_batch.cc): each request decided and stored
  // as queueOutbound would, with its own answer or refusal in the same
  // place of the result. The accepted ones are stored kBatchChunk to a
  // transaction, which reads the chunk's consent and carriers once and
  // writes each table's rows in one statement. When the database fails
  // one of a chunk's writes the chunk rolls back whole and its requests
  // are stored one by one instead.
  //
  // `alsoInChunk`, when set, runs inside each transaction that stores
  // messages, with those messages: their places in `requests` and their
  // answers. An error rolls that transaction back.
  static constexpr size_t kBatchChunk = 250;
  struct StoredItem {
    size_t request;      // its place in `requests`
    const Json* answer;  // its answer, as queueOutbound would give it
  };
  using ChunkHook = std::function<Status(Conn&, const std::vector<StoredItem>&)>;
  std::vector<StatusOr<Json>> queueBatch(const std::vector<OutboundRequest>& requests,
                                         const ChunkHook& alsoInChunk = nullptr);

 private:
  // The rows to insert and the gate's view of them, or the request's own
  // refusal.
  struct Prepared {
    NewOutbound rows;
    SendCandidate candidate;
    Json answer;
  };
  // `knownCarriers`, when given, holds the numbers' last known carriers
  // (read for many at once), instead of a read for this one.
  using CarrierMap = absl::flat_hash_map<std::string, std::string>;
  StatusOr<Prepared> prepare(const OutboundRequest& request,
                             const CarrierMap* knownCarriers = nullptr);
  // Counts the message against its application's daily limit in `c`.
  static Status countDaily(Conn& c, const OutboundRequest& request);
  // After a refusal that rolled back: its diagnostic rows.
  void noteRefusal(const OutboundRequest& r, const Prepared& p, const GateVerdict& verdict);
  // The last known carriers of the requests' numbers, read together.
  CarrierMap knownCarriersOf(const std::vector<OutboundRequest>& requests);
  // One chunk of a batch: `indexes` into `requests` and `prepared`.
  void storeChunk(const std::vector<OutboundRequest>& requests, std::vector<Prepared>& prepared,
                  const std::vector<size_t>& indexes, const ChunkHook& alsoInChunk,
                  std::vector<StatusOr<Json>>& results);
  // Decides and stores the chunk in `c`; `verdicts` and `overQuota` say
  // what became of each message.
  Status storeChunkIn(Conn& c, const std::vector<OutboundRequest>& requests,
                      std::vector<Prepared>& prepared, const std::vector<size_t>& indexes,
                      const ChunkHook& alsoInChunk, std::vector<GateVerdict>& verdicts,
                      std::vector<std::optional<Status>>& overQuota);
  void logValidationFailure(const OutboundRequest& request, const std::string& reason,
                            const std::string& failureType, const std::string& category,
                            const std::string& app, const std::string& user);

  const int64_t defaultMaxAttempts_;
  Pool& db_;
  QueueStore& queue_;
  SendGate& gate_;
  CarrierUsage& carrier_;
  ClickHouseMirror& mirror_;
  const CallbackSettings callbacks_;
};

}  // namespace lw

#endif  // LARK_WIRE_INTAKE_INTAKE_H_
