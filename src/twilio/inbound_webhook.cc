// Messages people send to the service's number: stored as inbound rows, and
// consent keywords (or Twilio's own opt-out classification) applied to the
// sender's consent record. The service never replies with text itself.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/text.h"
#include "intake/analysis.h"
#include "twilio/signature.h"

namespace lw {
namespace {

// An empty TwiML document: Twilio sends nothing back to the sender.
constexpr std::string_view kEmptyTwiML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response></Response>";
// The size is in bytes, with each escaped quote counting as one: 38 for the XML declaration and 21
// for the empty Response element. An edit to the text must change this number too, or the build
// stops.
static_assert(kEmptyTwiML.size() == 59);

constexpr std::string_view kInboundSource = "twilio_webhook";
constexpr std::string_view kKeywordSource = "manual_sms_keyword";
constexpr std::string_view kActivitySource = "twilio_advanced_opt_out";

// The lists hold upper-case words and hasKeyword compares exactly, so a lower-case entry here
// would never match the upper-cased body.
constexpr std::array<std::string_view, 8> optOutKeywords = {
    "OPTOUT", "CANCEL", "END", "QUIT", "UNSUBSCRIBE", "REVOKE", "STOP", "STOPALL"};
constexpr std::array<std::string_view, 4> optInKeywords = {"SUBSCRIBE", "START", "UNSTOP",
                                                           "YES"};
constexpr std::array<std::string_view, 2> helpKeywords = {"HELP", "INFO"};

// N is deduced from the argument, so the lists of 8, 4 and 2 words share this one function.
template <size_t N>
bool hasKeyword(const std::array<std::string_view, N>& set, std::string_view keyword) {
  for (std::string_view k : set) {
    if (k == keyword) return true;
  }
  return false;
}

// Consent action of Twilio's "OptOutType": "opt_out", "opt_in", "help" or "".
std::string normalizeOptOutType(std::string_view value) {
  // Case, outer spaces and the separator are levelled first: "Opt In" becomes "opt_in", and
  // "OPT-OUT" becomes "opt_out".
  std::string v = toLower(trimSpace(value));
  for (char& ch : v) {
    if (ch == '-' || ch == ' ') ch = '_';
  }
  if (v == "stop" || v == "opt_out" || v == "optout" || v == "unsubscribe") return "opt_out";
  if (v == "start" || v == "opt_in" || v == "optin" || v == "unstop" || v == "subscribe") {
    return "opt_in";
  }
  if (v == "help" || v == "info") return "help";
  // An empty result also covers a missing OptOutType, and tells the handler to look at the body
  // instead.
  return "";
}

// The whole message is the keyword; "STOP please" is no keyword at all.
std::string keywordConsentAction(std::string_view keyword) {
  if (hasKeyword(optOutKeywords, keyword)) return "opt_out";
  if (hasKeyword(optInKeywords, keyword)) return "opt_in";
  if (hasKeyword(helpKeywords, keyword)) return "help";
  return "";
}

// The handler fills this from the form: from and to are normalized and body is trimmed, while sid
// and optOutType stay as received. id is the service's own, not Twilio's.
struct InboundMessage {
  std::string id;
  std::string from;
  std::string to;
  std::string body;
  std::string sid;
  std::string optOutType;
};

}  // namespace

// The order matters: the form is checked, the row stored and mirrored, and only then is the
// consent action worked out and applied. The mirror entries and the consent audit refer to the row
// by m.id, so a failed insert returns before either is written.
void App::handleTwilioInbound(const HttpRequest& r, HttpResponse& w) {
  std::optional<WebhookForm> form = authenticTwilioForm(cfg, r, w);
  // Without a form the handler stops here, leaving w as authenticTwilioForm left it.
  if (!form) return;
  // The sender has to normalize, because the consent change is made for this number; otherwise the
  // request ends with 400 and nothing is stored.
  StatusOr<std::string> from = normalizePhone(form->first("From"));
  if (!from.ok()) {
    writeJson(w, 400, Json{{"error", "invalid sender"}});
    return;
  }
  InboundMessage m;
  m.from = *from;
  // The recipient is only recorded, so one that does not normalize becomes "" and the message is
  // kept.
  m.to = normalizePhone(form->first("To")).value_or("");
  m.body = std::string(trimSpace(form->first("Body")));
  m.sid = form->first("MessageSid");
  m.optOutType = form->first("OptOutType");
  // Made here and not by the database, so that the row, the mirror entries and the audit can share
  // it.
  m.id = newId();

  // raw_payload keeps the whole form, including fields that m does not carry. The three times come
  // from the database's clock.
  Status stored = db().exec(
      "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, status, source, "
      "twilio_message_sid, raw_payload, received_at, created_at, updated_at) "
      "VALUES (?, 'inbound', ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), "
      "UTC_TIMESTAMP(6))",
      {m.id, m.from, m.to, m.body, std::string(kMessageReceived), std::string(kInboundSource),
       m.sid, encodeJson(form->formMap())}).status();
  if (!stored.ok()) {
    writeJson(w, 500, Json{{"error", errorText(stored)}});
    return;
  }
  // Numbers and text go to separate entries: "metadata" has no body and "content" has no phone
  // numbers. message_id joins them.
  insertClickHouseSmsLog("metadata", Json{{"message_id", m.id},
                                          {"direction", "inbound"},
                                          {"phone_from", m.from},
                                          {"phone_to", m.to},
                                          {"status", kMessageReceived},
                                          {"source", kInboundSource},
                                          {"twilio_message_sid", m.sid},
                                          {"created_at", formatTime(absl::Now())}});
  insertClickHouseSmsLog("content", Json{{"message_id", m.id},
                                         {"direction", "inbound"},
                                         {"body", m.body},
                                         {"created_at", formatTime(absl::Now())}});
  insertClickHouseSmsLog("activity", Json{{"activity", "inbound_received"},
                                          {"message_id", m.id},
                                          {"phone_e164", m.from},
                                          {"status", kMessageReceived},
                                          {"source", kInboundSource},
                                          {"created_at", formatTime(absl::Now())}});

  const std::string keyword = toUpper(trimSpace(m.body));
  std::string action = normalizeOptOutType(m.optOutType);
  // The body counts only when OptOutType gave no action. A body of "stop" has become "STOP" by now
  // and gives "opt_out", while "STOP please" gives "".
  if (action.empty()) action = keywordConsentAction(keyword);

  // Captures m by reference, which holds because it is called only before this handler returns.
  auto mirror = [&](const char* activity, std::string_view status) {
    insertClickHouseSmsLog("activity", Json{{"activity", activity},
                                            {"message_id", m.id},
                                            {"phone_e164", m.from},
                                            {"status", status},
                                            {"source", kActivitySource},
                                            {"created_at", formatTime(absl::Now())}});
  };
  if (action == "opt_out" || action == "opt_in") {
    const bool out = action == "opt_out";
    // Keeps the keyword beside the raw OptOutType, so a reader of the audit can tell which of the
    // two decided the action.
    const Json audit = {{"keyword", keyword},
                        {"body", m.body},
                        {"inbound_message_id", m.id},
                        {"twilio_message_sid", m.sid},
                        {"opt_out_type", m.optOutType}};
    ConsentUpdateOptions opts;
    // Set for both actions, so an opt-in passes manuallyOptedOut as an explicit false.
    opts.manualOptOutProvided = true;
    opts.manuallyOptedOut = out;
    // Exactly one of the two sources is filled, on the side of the action taken.
    opts.optOutSource = out ? kKeywordSource : "";
    opts.optInSource = out ? "" : kKeywordSource;
    opts.lastInboundSid = m.sid;
    opts.lastKeyword = firstNonEmpty({keyword, m.body});
    // A failed write is not the sender's problem; the message row stays.
    (void)setConsentWithOptions(m.from, out ? "out" : "in", std::string(kKeywordSource), "", "",
                                "", "", "", audit, opts);
    if (out) {
      mirror("manual_sms_opt_out", "out");
    } else {
      mirror("manual_sms_opt_in", "in");
    }
  } else if (action == "help") {
    mirror("manual_sms_help", kMessageReceived);
  }

  // Every stored message gets this same answer, whatever its action.
  w.status = 200;
  w.setHeader("Content-Type", "text/xml");
  w.body = std::string(kEmptyTwiML);
}

}  // namespace lw
