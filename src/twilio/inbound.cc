/*
 * Turns one inbound message into a stored row, a consent change and a reply event in one
 * transaction, then reports it to the metrics and the analytics mirror. receive first works out
 * the action, from Twilio's classification or else from the body, and prepares the consent write
 * before the transaction opens. store runs inside that transaction, claims the message SID and
 * writes the rows; when it returns false, receive stops before any count or mirror entry. Those
 * come after the commit, so a message that was rolled back leaves no trace in them.
 */
#include "twilio/inbound.h"

#include <array>

#include "absl/time/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "core/limits.h"
#include "storage/queue_item.h"

namespace lw {
namespace {

constexpr std::string_view kInboundSource = "twilio_webhook";
constexpr std::string_view kKeywordSource = "manual_sms_keyword";
constexpr std::string_view kActivitySource = "twilio_advanced_opt_out";
// MariaDB's ER_DUP_ENTRY.
constexpr unsigned kDuplicateKeyErrno = 1062;

constexpr std::array<std::string_view, 8> kOptOutKeywords = {
    "OPTOUT", "CANCEL", "END", "QUIT", "UNSUBSCRIBE", "REVOKE", "STOP", "STOPALL"};
constexpr std::array<std::string_view, 4> kOptInKeywords = {"SUBSCRIBE", "START", "UNSTOP", "YES"};
constexpr std::array<std::string_view, 2> kHelpKeywords = {"HELP", "INFO"};

template <size_t N>
bool hasKeyword(const std::array<std::string_view, N>& set, std::string_view keyword) {
  for (std::string_view k : set) {
    if (k == keyword) return true;
  }
  return false;
}

}  // namespace

// Hyphens and spaces become underscores before the compare, so " Opt-Out " turns into "opt_out"
// and matches. A value outside the lists gives "", which makes receive fall back to the body's
// keyword.
std::string normalizeOptOutType(std::string_view value) {
  std::string v = toLower(trimSpace(value));
  for (char& ch : v) {
    if (ch == '-' || ch == ' ') ch = '_';
  }
  if (v == "stop" || v == "opt_out" || v == "optout" || v == "unsubscribe") return "opt_out";
  if (v == "start" || v == "opt_in" || v == "optin" || v == "unstop" || v == "subscribe") {
    return "opt_in";
  }
  if (v == "help" || v == "info") return "help";
  return "";
}

// The three lists share no word, so the order of these checks does not matter now; a word added to
// two lists would take the first action.
std::string keywordConsentAction(std::string_view keyword) {
  if (hasKeyword(kOptOutKeywords, keyword)) return "opt_out";
  if (hasKeyword(kOptInKeywords, keyword)) return "opt_in";
  if (hasKeyword(kHelpKeywords, keyword)) return "help";
  return "";
}

// Serves the consent and help entries, which carry kActivitySource. The "inbound_received" entry
// carries kInboundSource, so receive writes it directly.
void Inbound::mirrorActivity(const std::string& id, const InboundMessage& m, const char* activity,
                             std::string_view status) {
  mirror_.insertSmsLog("activity", Json{{"activity", activity},
                                        {"message_id", id},
                                        {"phone_e164", m.from},
                                        {"status", status},
                                        {"source", kActivitySource},
                                        {"created_at", formatTime(absl::Now())}});
}

StatusOr<bool> Inbound::store(Conn& c, const std::string& id, const InboundMessage& m,
                              const std::optional<ConsentWrite>& change,
                              const std::string& action) {
  // The SID's key first: a redelivery waits here for the first delivery's
  // transaction, then finds the key taken.
  if (!m.sid.empty()) {
    // The key row belongs to the same transaction as the message, so a later failure undoes it too
    // and a redelivery can try again. A message without a SID skips this step and is stored each
    // time it comes.
    StatusOr<uint64_t> keyed = c.exec(
        "INSERT INTO sms_inbound_sids (twilio_message_sid, message_id, created_at) "
        "VALUES (?, ?, UTC_TIMESTAMP(6))",
        {m.sid, id});
    if (!keyed.ok()) {
      // Only a duplicate key means a redelivery. Any other failure goes up as an error, so that it
      // is not mistaken for a message already stored.
      if (sqlErrno(keyed.status()) == kDuplicateKeyErrno) return false;
      return keyed.status();
    }
  }
  StatusOr<uint64_t> stored = c.exec(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, status, "
      "source, twilio_message_sid, raw_payload, received_at, created_at, updated_at) "
      "VALUES (?, 'inbound', ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), "
      "UTC_TIMESTAMP(6))",
      {id, m.from, m.to, m.body, std::string(kMessageReceived), std::string(kInboundSource), m.sid,
       m.rawPayload});
  if (!stored.ok()) return stored.status();
  // change is empty for "help" and for ordinary text, which leave the consent record alone.
  if (change) {
    if (Status s = consent_.write(c, *change); !s.ok()) return s;
  }
  // Works from action, not change, so the event step also runs for messages that change no
  // consent.
  if (Status s = events_.appendReplyIn(c, {.messageId = id,
                                           .from = m.from,
                                           .to = m.to,
                                           .body = m.body,
                                           .consentEffect = consentEffectOf(action)});
      !s.ok()) {
    return s;
  }
  return true;
}

Status Inbound::receive(const InboundMessage& m) {
  const std::string id = newId();
  const std::string keyword = toUpper(trimSpace(m.body));
  std::string action = normalizeOptOutType(m.optOutType);
  // Twilio's classification wins over the text: OptOutType "START" with the body "STOP" gives
  // "opt_in". The body decides only when the classification is missing or unknown.
  if (action.empty()) action = keywordConsentAction(keyword);

  std::optional<ConsentWrite> change;
  if (action == "opt_out" || action == "opt_in") {
    // out picks one side of each pair below: an opt-out sets manualOptOut and optOutSource and
    // leaves optInSource empty, and an opt-in does the reverse.
    const bool out = action == "opt_out";
    const std::string source(kKeywordSource);
    change = ConsentWrite{.phone = m.from,
                          .status = out ? "out" : "in",
                          .source = source,
                          .audit = Json{{"keyword", keyword},
                                        {"body", m.body},
                                        {"inbound_message_id", id},
                                        {"twilio_message_sid", m.sid},
                                        {"opt_out_type", m.optOutType}},
                          .manualOptOut = out,
                          .optOutSource = out ? source : "",
                          .optInSource = out ? "" : source,
                          .lastInboundSid = m.sid,
                          // With Twilio's OptOutType the whole body is the keyword, of any
                          // length; the column keeps its start.
                          .lastKeyword = clipCharacters(firstNonEmpty({keyword, m.body}),
                                                        kMaxLastKeywordChars)};
  }

  // Carries store's answer out of the lambda, which can return only a Status. A duplicate
  // therefore ends the transaction with OK and stored still false.
  bool stored = false;
  Status s = db_.withTx([&](Conn& c) -> Status {
    StatusOr<bool> r = store(c, id, m, change, action);
    if (!r.ok()) return r.status();
    stored = *r;
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  if (!stored) return absl::OkStatus();  // delivered before; already applied
  // Placed after the duplicate check, so a redelivery is not counted twice. A message without an
  // action counts under "none".
  keywords_.labels({action.empty() ? "none" : metricLabel(action)}).inc();

  // From here on nothing changes the result: the message is committed and receive returns OK.
  mirror_.insertSmsLog("metadata", Json{{"message_id", id},
                                        {"direction", "inbound"},
                                        {"phone_from", m.from},
                                        {"phone_to", m.to},
                                        {"status", kMessageReceived},
                                        {"source", kInboundSource},
                                        {"twilio_message_sid", m.sid},
                                        {"created_at", formatTime(absl::Now())}});
  mirror_.insertSmsLog("content", Json{{"message_id", id},
                                       {"direction", "inbound"},
                                       {"body", m.body},
                                       {"created_at", formatTime(absl::Now())}});
  mirror_.insertSmsLog("activity", Json{{"activity", "inbound_received"},
                                        {"message_id", id},
                                        {"phone_e164", m.from},
                                        {"status", kMessageReceived},
                                        {"source", kInboundSource},
                                        {"created_at", formatTime(absl::Now())}});
  if (change) {
    // The consent store hears of the change only now, since inside the transaction the write could
    // still have been rolled back.
    consent_.committed(*change);
    if (change->status == "out") {
      mirrorActivity(id, m, "manual_sms_opt_out", "out");
    } else {
      mirrorActivity(id, m, "manual_sms_opt_in", "in");
    }
  } else if (action == "help") {
    mirrorActivity(id, m, "manual_sms_help", kMessageReceived);
  }
  return absl::OkStatus();
}

}  // namespace lw
