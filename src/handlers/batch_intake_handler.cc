// IntakeHandlers::handleBatch: many sends in one request, each answered as
// the send route would answer it alone.
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/json.h"
#include "core/log.h"
#include "handlers/failure.h"
#include "handlers/intake_handlers.h"

namespace lw {
namespace {

constexpr char kItemKeyField[] = "idempotency_key";

// One item's answer: the send route's body for it, with its place and
// status.
Json itemResult(size_t index, int status, const std::string& body) {
  StatusOr<Json> decoded = decodeJson(body);
  Json result = decoded.ok() && decoded->is_object() ? *decoded : Json::object();
  result["index"] = index;
  result["status"] = status;
  return result;
}

Json itemResult(size_t index, const HttpResponse& answer) {
  return itemResult(index, answer.status, answer.body);
}

// Where an item stands before the batch is stored.
struct BatchItem {
  std::optional<Json> result;              // answered already (refused or replayed)
  std::optional<IdempotencyClaim> claim;   // its key, reserved
  size_t request = 0;                      // its place among the requests to store
};

// Removes the item's own key from it; nullopt when it has none. A key that
// is not text reads as "", which the key check refuses.
std::optional<std::string> takeItemKey(Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(kItemKeyField);
  if (it == message.end()) return std::nullopt;
  std::string key = it->is_string() ? it->get<std::string>() : "";
  message.erase(it);
  return key;
}

}  // namespace

void IntakeHandlers::handleBatch(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> body = decodeJson(r.body);
  if (!body.ok() || !body->is_object() || !body->contains("messages") ||
      !(*body)["messages"].is_array() || (*body)["messages"].empty() || body->size() != 1) {
    return writeJson(w, 400, Json{{"error", "the body must be {\"messages\": [...]} with at "
                                            "least one message"}});
  }
  const Json& messages = (*body)["messages"];
  if (messages.size() > static_cast<size_t>(batchMaxMessages_)) {
    return writeJson(w, 413, Json{{"error", absl::StrCat("a batch holds at most ",
                                                         batchMaxMessages_, " messages")}});
  }
  std::vector<BatchItem> items(messages.size());
  // Each item as the send route would read it: without its own key.
  std::vector<std::string> bodies(messages.size());
  std::vector<IdempotencyKeys::KeyedRequest> keyed;
  std::vector<size_t> keyedItems;
  for (size_t i = 0; i < messages.size(); ++i) {
    Json body = messages[i];
    std::optional<std::string> key = takeItemKey(body);
    bodies[i] = encodeJson(body);
    if (!key) continue;
    if (Status bad = IdempotencyKeys::checkKey(*key); !bad.ok()) {
      items[i].result = itemResult(i, 400, encodeJson(Json{{"error", errorText(bad)}}));
      continue;
    }
    keyed.push_back({*key, IdempotencyKeys::fingerprint(r.method, r.path,
                                                        fingerprintBody(r.caller, bodies[i]))});
    keyedItems.push_back(i);
  }
  // Every item's key is reserved before any message is stored.
  std::vector<StatusOr<IdempotencyKeys::Reservation>> reserved = keys_.reserveMany(keyed);
  for (size_t k = 0; k < keyedItems.size(); ++k) {
    BatchItem& item = items[keyedItems[k]];
    item.claim = claimOrAnswer(reserved[k], keyedItems[k], &item.result);
  }

  std::vector<OutboundRequest> requests;
  std::vector<const IdempotencyClaim*> claims;  // by request
  requests.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    BatchItem& item = items[i];
    if (item.result) continue;
    // The send route's own reading, so every refusal has its status and text.
    HttpRequest single;
    single.method = r.method;
    single.path = r.path;
    single.body = std::move(bodies[i]);
    single.caller = r.caller;
    HttpResponse refused;
    std::optional<OutboundRequest> outbound = readOutbound(single, refused, "api", false);
    if (!outbound) {
      item.result = itemResult(i, refused);
      if (item.claim) keepItemAnswer(*item.claim, refused);
      continue;
    }
    item.request = requests.size();
    requests.push_back(*std::move(outbound));
    claims.push_back(item.claim ? &*item.claim : nullptr);
  }

  // Each item's answer commits with its message, as for a single send.
  auto recordAnswers = [&claims](Conn& c, const std::vector<Intake::StoredItem>& stored) {
    std::vector<IdempotencyKeys::ClaimAnswer> answers;
    for (const Intake::StoredItem& s : stored) {
      if (!claims[s.request]) continue;
      HttpResponse answer;
      writeJson(answer, 202, Json{{"message", *s.answer}});
      answers.push_back({*claims[s.request], {answer.status, std::move(answer.body)}});
    }
    return IdempotencyKeys::recordManyInTx(c, answers);
  };
  const std::vector<StatusOr<Json>> queued = intake_.queueBatch(requests, recordAnswers);
  Json results = Json::array();
  int64_t accepted = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    BatchItem& item = items[i];
    if (item.result) {
      results.push_back(*item.result);
      continue;
    }
    const StatusOr<Json>& q = queued[item.request];
    if (q.ok()) {
      // Its key's answer was stored with the message.
      results.push_back(Json{{"message", *q}, {"index", i}, {"status", 202}});
      ++accepted;
      continue;
    }
    HttpResponse answer;
    writeQueueError(answer, q.status());
    results.push_back(itemResult(i, answer));
    if (item.claim) keepItemAnswer(*item.claim, answer);
  }
  if (accepted > 0) worker_.wake();
  writeJson(w, 200, Json{{"queued", accepted}, {"results", results}});
}

std::optional<IdempotencyClaim> IntakeHandlers::claimOrAnswer(
    const StatusOr<IdempotencyKeys::Reservation>& reserved, size_t index,
    std::optional<Json>* answered) {
  if (!reserved.ok()) {
    HttpResponse failed;
    writeFailure(failed, "idempotency key", reserved.status());
    *answered = itemResult(index, failed);
    return std::nullopt;
  }
  switch (reserved->outcome) {
    case IdempotencyKeys::Outcome::kReplay:
      *answered = itemResult(index, reserved->answer.status, reserved->answer.body);
      (**answered)["idempotent_replayed"] = true;
      return std::nullopt;
    case IdempotencyKeys::Outcome::kMismatch:
      *answered = itemResult(index, 422, encodeJson(Json{{"error", kKeyReused}}));
      return std::nullopt;
    case IdempotencyKeys::Outcome::kInFlight:
      *answered = itemResult(index, 409, encodeJson(Json{{"error", kKeyInFlight}}));
      return std::nullopt;
    case IdempotencyKeys::Outcome::kReserved:
      break;
  }
  return reserved->claim;
}

void IntakeHandlers::keepItemAnswer(const IdempotencyClaim& claim, const HttpResponse& answer) {
  // A 202 was stored with its message; a taken-over key (409) is another
  // request's now; a server error is not repeated.
  if (answer.status == 202 || answer.status == 409) return;
  if (answer.status >= 500) return keys_.release(claim);
  if (Status kept = keys_.record(claim, {answer.status, answer.body}); !kept.ok()) {
    logf("idempotency key: keeping a batch item's answer failed: %s", logSafe(errorText(kept)));
  }
}

}  // namespace lw
