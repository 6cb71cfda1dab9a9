/*
 * Turns requests about callback deliveries into calls on admin_ and the results into JSON answers.
 * Each handler checks its input first, so a 400 means admin_ was not asked to do anything; an
 * error from admin_ itself goes through writeFailure instead. Both replay handlers also resolve
 * who is acting with actorOf and hand that name on with the replay. Nothing is kept between
 * requests.
 */
#include "handlers/callback_handlers.h"

#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "handlers/failure.h"

namespace lw {
namespace {

constexpr char kDefaultActor[] = "ferndesk";

// The actor headers, else the default; refused when too long for the
// audit trail's column.
StatusOr<std::string> actorOf(const HttpRequest& r) {
  // The first header listed wins when a request carries both.
  std::string actor = firstNonEmpty({r.header("X-Lark-Wire-Actor"), r.header("X-Actor")});
  if (actor.empty()) actor = kDefaultActor;
  if (Status tooLong = checkMaxCharacters("actor", actor, 128); !tooLong.ok()) return tooLong;
  return actor;
}

void writeError(HttpResponse& w, int status, const Status& error) {
  writeJson(w, status, Json{{"error", errorText(error)}});
}

}  // namespace

void CallbackHandlers::handleListCallbackDeliveries(const HttpRequest& r, HttpResponse& w) {
  QueryPairs query;
  if (!parseQuery(r.rawQuery, &query)) {
    return writeJson(w, 400, Json{{"error", "invalid query string"}});
  }
  StatusOr<DeliveryState> state = deliveryStateNamed(std::string(trimSpace(queryFirst(query, "state"))));
  if (!state.ok()) return writeError(w, 400, state.status());
  const std::string url(trimSpace(queryFirst(query, "callback_url")));
  StatusOr<OrderedJson> listed = admin_.list(*state, url, boundedLimit(r, 100, 1000));
  if (!listed.ok()) return writeFailure(w, "list callback deliveries", listed.status());
  writeJson(w, 200, *listed);
}

void CallbackHandlers::handleReplayCallbackEvent(const HttpRequest& r, HttpResponse& w,
                                                 const std::string& id) {
  StatusOr<std::string> actor = actorOf(r);
  if (!actor.ok()) return writeError(w, 400, actor.status());
  StatusOr<ReplayOutcome> replayed = admin_.replay(id, *actor);
  if (!replayed.ok()) return writeFailure(w, "replay callback event", replayed.status());
  // Every case returns, and nothing follows the switch: a new outcome without its own case would
  // leave the response unwritten.
  switch (*replayed) {
    case ReplayOutcome::kReplayed:
      return writeJson(w, 200, Json{{"event_id", id}, {"state", "pending"}});
    case ReplayOutcome::kNotFound:
      return writeJson(w, 404, Json{{"error", "callback event not found"}});
    case ReplayOutcome::kNotDead:
      return writeJson(w, 409, Json{{"error", "only a dead callback event can be replayed"}});
  }
}

void CallbackHandlers::handleReplayDeadCallbacks(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> body =
      readJson(r, {{"callback_url", JsonType::kString}, {"application_id", JsonType::kString}});
  if (!body.ok()) return writeError(w, 400, body.status());
  const std::string url(trimSpace(body->value("callback_url", "")));
  const std::string appId(trimSpace(body->value("application_id", "")));
  // True when both are given or both are missing, so exactly one selector gets past here. Trimming
  // came first: a callback_url of only spaces counts as missing, and with no application_id it is
  // refused.
  if (url.empty() == appId.empty()) {
    return writeJson(w, 400, Json{{"error", "give either callback_url or application_id"}});
  }
  StatusOr<std::string> actor = actorOf(r);
  if (!actor.ok()) return writeError(w, 400, actor.status());
  // After the check above, an empty url means that appId is set.
  StatusOr<int64_t> replayed = url.empty() ? admin_.replayApp(appId, *actor)
                                           : admin_.replayUrl(url, *actor);
  if (!replayed.ok()) return writeFailure(w, "replay dead callback events", replayed.status());
  // Echoes the selector in its trimmed form. A count of zero is still a 200.
  Json answer = url.empty() ? Json{{"application_id", appId}} : Json{{"callback_url", url}};
  answer["replayed"] = *replayed;
  writeJson(w, 200, answer);
}

}  // namespace lw
