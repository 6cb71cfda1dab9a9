/*
 * Turns HTTP requests into queued outbound messages, or into the refusal the client sees. The
 * sending routes run through serveIdempotent, which settles a repeated key first and then runs the
 * real work as a callback. That work reads and checks the request into an OutboundRequest, hands
 * it to the intake component and wakes the worker. With a key, a 202 is stored in the message's
 * own transaction, while refusals below 500 other than 409 are stored after the callback returns.
 * Validation takes a path of its own and queues nothing.
 */
#include "handlers/intake_handlers.h"

#include "carrier/tmobile_cap.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "consent/consent_errors.h"
#include "core/pacific_day.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "handlers/failure.h"
#include "intake/analysis.h"

namespace lw {
namespace {

constexpr char kIdempotencyKeyHeader[] = "Idempotency-Key";

// testSms sends this through readOutbound like a client's text, so a new wording must still pass
// checkBodyLength.
constexpr char kTestMessageText[] =
    "Brellix test message: SMS notifications are working for your account. No action is "
    "required. Reply HELP for help or STOP to opt out.";

void writeError(HttpResponse& w, int status, const Status& error) {
  writeJson(w, status, Json{{"error", errorText(error)}});
}

// A number that may not be sent to: the refusal with what the person must
// do about it.
void writeBlocked(HttpResponse& w, const Status& error, const char* reason, const char* action) {
  writeJson(w, 403,
            Json{{"blocked_reason", reason},
                 {"error", errorText(error)},
                 {"required_user_action", action}});
}

// A missing key, a null and a value of another type all read as the empty string, so callers
// cannot tell them from an empty text. The value is not trimmed.
std::string stringField(const Json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : "";
}

// 429 for an application whose messages of the Pacific day are used up,
// with the time they come back.
void writeDailyQuota(HttpResponse& w) {
  StatusOr<PacificDay> today = pacificDayAndReset();
  Json answer{{"error", "daily message limit reached"}};
  // If the day cannot be worked out, the 429 still goes out, without Retry-After and the reset
  // time.
  if (today.ok()) {
    // Rounded up so that a client that waits this long does not return before the reset: 10.2
    // seconds left gives 11. If the reset passes between the two clock reads the wait is 0 or
    // less, and the max below makes it 1.
    const int64_t wait = absl::ToInt64Seconds(absl::Ceil(today->reset - absl::Now(), absl::Seconds(1)));
    w.setHeader("Retry-After", absl::StrCat(std::max<int64_t>(wait, 1)));
    answer["reset_time_pacific"] = formatPacific(today->reset);
  }
  writeJson(w, 429, answer);
}

// The requesting_app the request names in its body or metadata: with an
// application's key it must be that application's name, or nothing.
bool namesAnotherApp(const Caller& caller, const Json& request) {
  // Only an application's key ties the request to a name; other callers may name any application.
  if (!caller.application) return false;
  const std::string named = stringAny(request.value("requesting_app", Json()));
  // An empty name counts as none. A matching name here does not end the check, because metadata
  // may still carry a different one.
  if (!named.empty() && named != caller.appName) return true;
  auto meta = request.find("metadata");
  if (meta == request.end() || !meta->is_object()) return false;
  const std::string inMeta = stringAny(meta->value("requesting_app", Json()));
  return !inMeta.empty() && inMeta != caller.appName;
}

}  // namespace

std::string fingerprintBody(const Caller& caller, const std::string& body) {
  if (!caller.application) return body;
  // A body X sent by application 7 is fingerprinted as X, a newline and 7. The same X from
  // application 8 gives another text, hence the mismatch answer.
  return absl::StrCat(body, "\n", caller.appId);
}

// The answer to a refusal of queueOutbound; 500 (without the error's text)
// for anything that is not the caller's doing.
void writeQueueError(HttpResponse& w, const Status& error) {
  switch (errorKind(error)) {
    case ErrorKind::kManualSmsOptOut:
      return writeBlocked(w, error, kBlockedManualOptOut, kActionTextStart);
    case ErrorKind::kNotOptedIn:
      return writeBlocked(w, error, kBlockedNotOptedIn, kActionEnableSms);
    // Unlike the two cases above, this 403 carries only the error text, with no blocked_reason or
    // required_user_action.
    case ErrorKind::kPendingOptOut:
      return writeError(w, 403, error);
    case ErrorKind::kInvalidContent:
    case ErrorKind::kTMobileCapExceeded:
    case ErrorKind::kInvalidInput:
      return writeError(w, 400, error);
    case ErrorKind::kConflict:
      return writeError(w, 409, error);
    // queueMessage settles the per-second limit before it calls queueOutbound, so this kind is
    // read here as the daily limit.
    case ErrorKind::kQuotaExceeded:
      return writeDailyQuota(w);
    // This also takes kBusy and kUnavailable, which writeFailure answers with 503. A new kind that
    // is the caller's doing needs its own case above, or it answers 500.
    default:
      return writeFailure(w, "queue message", error);
  }
}

// Without the header, `serve` gets a null claim and no answer is kept. With it, only the kReserved
// outcome reaches `serve`; the other outcomes are answered here. Afterwards the status in `w`
// decides what becomes of the claim, so `serve` must have written its answer by the time it
// returns.
void IntakeHandlers::serveIdempotent(const HttpRequest& r, HttpResponse& w, const Serve& serve) {
  if (!r.hasHeader(kIdempotencyKeyHeader)) return serve(nullptr, w);
  const std::string key = r.header(kIdempotencyKeyHeader);
  if (Status bad = IdempotencyKeys::checkKey(key); !bad.ok()) return writeError(w, 400, bad);
  StatusOr<IdempotencyKeys::Reservation> reserved =
      keys_.reserve(key, IdempotencyKeys::fingerprint(r.method, r.path, fingerprintBody(r.caller, r.body)));
  // When the key cannot be reserved, `serve` does not run: queueing anyway would leave a repeat
  // free to queue the message twice.
  if (!reserved.ok()) return writeFailure(w, "idempotency key", reserved.status());
  switch (reserved->outcome) {
    case IdempotencyKeys::Outcome::kReplay:
      w.status = reserved->answer.status;
      // The answer is replayed from its status and body alone, so the headers have to be set again
      // here.
      w.setHeader("Content-Type", "application/json");
      w.setHeader("Idempotent-Replayed", "true");
      w.body = reserved->answer.body;
      return;
    case IdempotencyKeys::Outcome::kMismatch:
      return writeJson(w, 422, Json{{"error", kKeyReused}});
    case IdempotencyKeys::Outcome::kInFlight:
      return writeJson(w, 409, Json{{"error", kKeyInFlight}});
    case IdempotencyKeys::Outcome::kReserved:
      break;
  }
  // The claim lives inside `reserved`, so the pointer given to `serve` is good only until this
  // method returns.
  const IdempotencyClaim& claim = reserved->claim;
  serve(&claim, w);
  // A 202 was stored with the message it queued; a taken-over key (409) is
  // another request's now.
  if (w.status == 202 || w.status == 409) return;
  // Giving the key up lets the client repeat the same request and have it really run, instead of
  // being handed the server error again.
  if (w.status >= 500) return keys_.release(claim);
  // What is left is an answer such as a 400 for a missing body, kept so that a repeat gets the
  // same text. A failure to keep it is only logged, since the client's answer already stands in
  // `w`.
  if (Status kept = keys_.record(claim, {w.status, w.body}); !kept.ok()) {
    logf("idempotency key: keeping the answer failed: %s", logSafe(errorText(kept)));
  }
}

void IntakeHandlers::handleQueueMessage(const HttpRequest& r, HttpResponse& w,
                                        const std::string& source, bool bypass) {
  // Capturing by reference works because serveIdempotent runs the callback before it returns and
  // does not store it.
  serveIdempotent(r, w, [&](const IdempotencyClaim* claim, HttpResponse& out) {
    queueMessage(r, out, source, bypass, claim);
  });
}

// The checks run in order and the first failure decides the answer. Apart from the rate limit,
// nothing here changes shared state; storing the message is left to queueOutbound.
std::optional<OutboundRequest> IntakeHandlers::readOutbound(const HttpRequest& r, HttpResponse& w,
                                                            const std::string& source,
                                                            bool bypass) {
  auto refuse = [&w](int status, const Status& error) -> std::optional<OutboundRequest> {
    writeError(w, status, error);
    return std::nullopt;
  };
  StatusOr<Json> request = readJson(r, {{"to", JsonType::kString},
                                        {"from", JsonType::kString},
                                        {"body", JsonType::kString},
                                        {"source", JsonType::kString},
                                        {"user_ref", JsonType::kString},
                                        {"account_ref", JsonType::kString},
                                        {"tenant_ref", JsonType::kString},
                                        {"category", JsonType::kString},
                                        {"requesting_app", JsonType::kString},
                                        {"requesting_user", JsonType::kString},
                                        {"metadata", JsonType::kObject},
                                        {"max_attempts", JsonType::kInt},
                                        {"send_at", JsonType::kString},
                                        {"expire_at", JsonType::kString},
                                        {"validity_seconds", JsonType::kInt},
                                        {"priority", JsonType::kString},
                                        {"callback_url", JsonType::kString}});
  if (!request.ok()) return refuse(400, request.status());
  StatusOr<Schedule> schedule = readSchedule(*request, absl::Now());
  if (!schedule.ok()) return refuse(400, schedule.status());
  const std::string body = stringField(*request, "body");
  // Trimming is only for this test: a body of three spaces is refused, but " hi " is queued with
  // its spaces, and the length check below counts them too.
  if (trimSpace(body).empty()) {
    return refuse(400, makeError(ErrorKind::kInvalidInput, "message body is required"));
  }
  if (Status tooLong = checkBodyLength(body); !tooLong.ok()) return refuse(400, tooLong);
  StatusOr<std::string> to = normalizePhone(stringField(*request, "to"));
  if (!to.ok()) return refuse(400, to.status());

  Json metadata = Json::object();
  if (auto it = request->find("metadata"); it != request->end() && it->is_object()) {
    metadata = *it;
  }
  // A field at the top level wins over the same key in metadata: category "a" beside a metadata
  // category "b" stores "a". An empty or missing field leaves the metadata value alone.
  for (const char* key :
       {"category", "requesting_app", "requesting_user", "user_ref", "account_ref", "tenant_ref"}) {
    std::string value = stringField(*request, key);
    if (!value.empty()) metadata[key] = value;
  }
  // This looks at the request, not the merged metadata. After the merge a matching top-level name
  // would already have hidden a wrong one in metadata.
  if (namesAnotherApp(r.caller, *request)) {
    return refuse(400, makeError(ErrorKind::kInvalidInput,
                                 "requesting_app does not match the application of the key"));
  }
  if (r.caller.application) {
    // Set even when the request names no application, so the stored name comes from the key.
    metadata["requesting_app"] = r.caller.appName;
    // Taken after the checks above, so a malformed request does not use up the application's rate.
    // The wait goes out as Retry-After, which HTTP reads as seconds.
    if (int64_t wait = rates_.take(r.caller.appId, r.caller.messagesPerSecond, absl::Now());
        wait > 0) {
      w.setHeader("Retry-After", absl::StrCat(wait));
      return refuse(429, makeError(ErrorKind::kQuotaExceeded, "messages per second limit reached"));
    }
  }
  // The request's own source comes first; the route's is the fallback.
  const std::string chosenSource = firstNonEmpty({stringField(*request, "source"), source});
  // Stays 0 when the request gives no number; queueOutbound receives that 0 as it is.
  int64_t maxAttempts = 0;
  if (auto it = request->find("max_attempts"); it != request->end() && it->is_number()) {
    maxAttempts = it->get<int64_t>();
  }

  // The application id and daily limit come from the caller's key, not the body. The daily limit
  // is only passed along here; a refusal for it comes back from queueOutbound.
  return OutboundRequest{.to = *to,
                         .from = stringField(*request, "from"),
                         .body = body,
                         .source = chosenSource,
                         .bypassOptIn = bypass,
                         .maxAttempts = maxAttempts,
                         .metadata = metadata,
                         .appId = r.caller.appId,
                         .dailyLimit = r.caller.messagesPerDay,
                         .schedule = *schedule,
                         .callbackUrl = stringField(*request, "callback_url")};
}

// `claim` is null when the request has no key; then alsoInTx stays unset and the message is stored
// without an answer beside it.
void IntakeHandlers::queueMessage(const HttpRequest& r, HttpResponse& w,
                                  const std::string& source, bool bypass,
                                  const IdempotencyClaim* claim) {
  std::optional<OutboundRequest> read = readOutbound(r, w, source, bypass);
  if (!read) return;
  OutboundRequest& outbound = *read;
  if (claim) {
    // The answer commits with the message, so a repeat can never find the
    // message queued without its answer.
    outbound.alsoInTx = [claim](Conn& c, const Json& queued) {
      // A scratch response, built just as the real one at the end of this method. Change both
      // together, or a replay will differ from the first answer.
      HttpResponse answer;
      writeJson(answer, 202, Json{{"message", queued}});
      return IdempotencyKeys::recordInTx(c, *claim, {answer.status, answer.body});
    };
  }
  StatusOr<Json> queued = intake_.queueOutbound(outbound);
  if (!queued.ok()) return writeQueueError(w, queued.status());
  // Woken only after queueOutbound has succeeded, so that the worker finds the message when it
  // looks.
  worker_.wake();
  writeJson(w, 202, Json{{"message", *queued}});
}

void IntakeHandlers::handleValidateMessage(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> request = readJson(r, {{"body", JsonType::kString}, {"to", JsonType::kString}});
  if (!request.ok()) return writeError(w, 400, request.status());
  const std::string body = stringField(*request, "body");
  const MessageAnalysis analysis = analyzeMessage(body);
  // The two "allowed" fields are fixed values, not findings about this body; only the counts and
  // the encoding come from the analysis.
  Json answer = {{"valid", true},
                 {"character_count", analysis.characterCount},
                 {"encoding_type", analysis.encodingType},
                 {"estimated_segments", analysis.estimatedSegments},
                 {"links_allowed", true},
                 {"phone_numbers_allowed", false}};
  // The number is optional and does not affect `valid`: one that cannot be normalized just leaves
  // out the to and carrier fields.
  if (std::string raw = stringField(*request, "to"); !raw.empty()) {
    if (StatusOr<std::string> to = normalizePhone(raw); to.ok()) {
      std::string carrier = carrier_.lastKnownCarrier(*to);
      answer["to"] = *to;
      answer["carrier"] = carrier;
      answer["carrier_usage_kind"] = carrierUsageKind(carrier);
    }
  }
  // The 400 carries the same counts as the 200, so a client can show them for a refused text as
  // well.
  if (std::optional<ValidationError> invalid = validateOutboundContent(body)) {
    answer["valid"] = false;
    answer["error"] = invalid->reason;
    answer["validation_failure_type"] = invalid->failureType;
    return writeJson(w, 400, answer);
  }
  writeJson(w, 200, answer);
}

void IntakeHandlers::handleTestSms(const HttpRequest& r, HttpResponse& w) {
  // The key's fingerprint covers the request as the client sent it, not the body testSms builds
  // from it.
  serveIdempotent(r, w, [&](const IdempotencyClaim* claim, HttpResponse& out) {
    testSms(r, out, claim);
  });
}

void IntakeHandlers::testSms(const HttpRequest& r, HttpResponse& w,
                             const IdempotencyClaim* claim) {
  StatusOr<Json> request = readJson(r, {{"to", JsonType::kString},
                                        {"user_ref", JsonType::kString},
                                        {"account_ref", JsonType::kString},
                                        {"tenant_ref", JsonType::kString},
                                        {"metadata", JsonType::kObject}});
  if (!request.ok()) return writeError(w, 400, request.status());
  // Built afresh from the three refs; the request's own metadata is not copied in.
  Json metadata = {{"kind", "test_sms"},
                   {"user_ref", stringField(*request, "user_ref")},
                   {"account_ref", stringField(*request, "account_ref")},
                   {"tenant_ref", stringField(*request, "tenant_ref")}};
  // The copy keeps the caller, so an application's name and limits apply to a test as to any other
  // send.
  HttpRequest forwarded = r;
  forwarded.body = encodeJson(Json{{"body", kTestMessageText},
                                   {"metadata", metadata},
                                   {"source", "ferndesk_test"},
                                   {"to", stringField(*request, "to")}});
  // This calls queueMessage, not handleQueueMessage: handleTestSms has already reserved the key,
  // and a second pass through serveIdempotent would run into that reservation. Bypass is false, so
  // a test does not skip the opt-in rule.
  queueMessage(forwarded, w, "ferndesk_test", false, claim);
}

void IntakeHandlers::handleReply(const HttpRequest& r, HttpResponse& w) {
  // A reply is an ordinary send with another default source, so it gets the same key handling and
  // checks.
  handleQueueMessage(r, w, "manual_reply", false);
}

}  // namespace lw
