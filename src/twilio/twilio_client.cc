/*
 * Sends messages through Twilio's REST API and lists those already created, so that a caller can
 * look for an earlier send among them. TwilioClient takes credentials, sender and URLs from the
 * configuration once, in its constructor. Its send method posts a form and passes the answer to
 * parseTwilioSendAnswer, which turns a refusal into a Status carrying Twilio's code;
 * twilioErrorCode and twilioErrorMessage read it back. listCandidates walks the message list
 * through readListPage, newest first, until it passes the start of the window. The code tables
 * sort errors into hard ones and T-Mobile cap ones.
 */
#include "twilio/twilio_client.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/str_format.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"

namespace lw {
namespace {

// Applied to the answer to a send; a longer body is cut, then no longer parses as JSON and counts
// as an empty object.
constexpr size_t kMaxAnswerBytes = 65536;
// Twilio's SID, error code and carrier are stored in VARCHAR(64) columns;
// what Twilio sends is cut to fit here, where it enters.
constexpr size_t kCodeColumn = 64;
// Carried by the error of a send Twilio answered; its value is Twilio's code.
constexpr char kTwilioCodePayload[] = "lark-wire/twilio-code";

// Go's url.PathEscape: unreserved characters and the sub-delimiters a path
// segment may hold stay as they are.
std::string pathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~$&+,;=:@";
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half of the byte first: "/" is 0x2F and becomes "%2F", so it cannot start a new path
      // segment.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

// Pairs must already be in ascending key order.
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair adds at least its "=", so `out` is empty only before the first one.
    if (!out.empty()) out.push_back('&');
    out += queryEscape(key) + "=" + queryEscape(value);
  }
  return out;
}

// Reads a count given as a number or as text: 3, 3.7 and "3" all give 3. Anything else, or text
// that does not parse, gives 0.
int64_t segmentsOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double outside int64_t's range is undefined behaviour; the bound lies just
    // below 2^63, about 9.223e18.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    int64_t n = 0;
    if (!parseInt64(trimSpace(v.get<std::string>()), &n)) return 0;
    return n;
  }
  return 0;
}

// A missing key yields a JSON null, so callers can test the type without checking for presence
// first.
Json field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The first second a reconciliation of an attempt claimed at `since` looks
// at. Twilio keeps whole seconds: a message of that second is inside.
absl::Time reconcileWindowStart(absl::Time since) {
  // absl::Floor takes a Duration, hence the detour through the epoch. If the skew were 5 s, a
  // claim at second 10.7 would give 5.7 and then 5.
  return absl::Floor(since - kReconcileClockSkew - absl::UnixEpoch(), absl::Seconds(1)) +
         absl::UnixEpoch();
}

// `listed` came newest first: turned round first, messages of one second
// stay in the order Twilio made them.
void sortOldestFirst(std::vector<TwilioListedMessage>& listed) {
  std::reverse(listed.begin(), listed.end());
  // Has to be a stable sort: the comparison sees only whole seconds, and the order within one
  // second comes from the reversal. C(2), B(1), A(1) turns into A, B, C.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const TwilioListedMessage& a, const TwilioListedMessage& b) {
                     return a.dateCreated < b.dateCreated;
                   });
}

}  // namespace

bool twilioOutcomeUnknown(const Status& failure) { return requestMayHaveArrived(failure); }

StatusOr<TwilioMessagePage> parseTwilioMessagePage(std::string_view body) {
  Json page = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // An unreadable page is an error, not an empty page, which the caller would take for the end of
  // the list.
  if (!page.is_object() || !field(page, "messages").is_array()) {
    return absl::UnavailableError("Twilio message list: unreadable answer");
  }
  TwilioMessagePage out;
  for (const Json& m : page["messages"]) {
    if (!m.is_object()) continue;
    TwilioListedMessage listed;
    // Cut as a send's SID is, so that the two compare equal.
    listed.sid = clipCharacters(stringAny(field(m, "sid")), kCodeColumn);
    std::string err;
    // Without a SID a message cannot be told from a repeat, and without a date it cannot be placed
    // in the window, so it is left out.
    if (listed.sid.empty() ||
        !absl::ParseTime("%a, %d %b %Y %H:%M:%S %z", stringAny(field(m, "date_created")),
                         &listed.dateCreated, &err)) {
      continue;
    }
    listed.to = stringAny(field(m, "to"));
    listed.from = stringAny(field(m, "from"));
    listed.body = stringAny(field(m, "body"));
    listed.messagingServiceSid = stringAny(field(m, "messaging_service_sid"));
    listed.status = stringAny(field(m, "status"));
    listed.segments = segmentsOf(field(m, "num_segments"));
    out.messages.push_back(std::move(listed));
  }
  out.nextPageUri = stringAny(field(page, "next_page_uri"));
  return out;
}

const std::map<std::string, std::string, std::less<>>& hardTwilioErrorCodes() {
  // Built on first use and never destroyed, so the reference stays valid during shutdown.
  // std::less<> lets a string_view be looked up without making a std::string.
  static const auto* codes = new std::map<std::string, std::string, std::less<>>{
      {"21610", "unsubscribed_recipient"},         {"30002", "account_suspended"},
      {"30022", "a2p_rate_limit_exceeded"},        {"30023", "a2p_daily_cap_reached"},
      {"30027", "deprecated_tmobile_daily_limit"}, {"30033", "campaign_suspended"},
      {"30037", "outbound_messaging_disabled"},    {"21408", "destination_region_not_enabled"},
      {"63013", "channel_policy_violation"},
      // The body is over Twilio's 1,600 characters: no retry can cure it.
      {"21617", "body_too_long"},
  };
  return *codes;
}

bool isHardTwilioError(std::string_view code) {
  code = trimSpace(code);
  return !code.empty() && hardTwilioErrorCodes().contains(code);
}

// These three codes are in the hard table as well, so both tests hold for them.
bool isTMobileCapError(std::string_view code) {
  code = trimSpace(code);
  return code == "30022" || code == "30023" || code == "30027";
}

std::string twilioMessagesUrl(std::string_view baseUrl, std::string_view accountSid) {
  return std::string(baseUrl) + "/2010-04-01/Accounts/" + pathSegmentEscape(accountSid) +
         "/Messages.json";
}

// Accepts only a path that can be appended to the API base without changing the host. A leading
// "//" would name another host when resolved as a reference, and some clients read "\" as "/".
bool isTwilioApiPath(std::string_view uri) {
  if (uri.empty() || uri[0] != '/' || uri.substr(0, 2) == "//") return false;
  for (char c : uri) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '@' || c == '\\') return false;
  }
  // A ".." segment, which a client may resolve away from the base's path.
  const std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  // `at` is the slash before the segment under test. In "/a/../b" the first round checks "a" (at
  // 0, next 2), the second finds ".." (at 2, next 5) and refuses. For the last segment `next` is
  // npos and the rest of the path is taken.
  for (size_t at = 0; at != std::string_view::npos;) {
    const size_t next = path.find('/', at + 1);
    if (path.substr(at + 1, next == std::string_view::npos ? next : next - at - 1) == "..") {
      return false;
    }
    at = next;
  }
  return true;
}

// "" means either that the failure did not come from an answer by Twilio or that the answer held
// no code.
std::string twilioErrorCode(const Status& failure) {
  auto code = failure.GetPayload(kTwilioCodePayload);
  return code ? std::string(*code) : "";
}

std::string twilioErrorMessage(const Status& failure) {
  // The payload's presence decides, not its value, so an answer without a code still yields its
  // message.
  if (!failure.GetPayload(kTwilioCodePayload)) return "";
  return errorText(failure);
}

// A status outside 2xx becomes an UnknownError with Twilio's message, or one naming the HTTP
// status if there is none. Any 2xx counts as sent, even with an unreadable body; the SID is then
// empty and the segment count 0.
StatusOr<TwilioSent> parseTwilioSendAnswer(int status, std::string_view body) {
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) answer = Json::object();

  if (status < 200 || status > 299) {
    std::string message;
    Json text = field(answer, "message");
    if (text.is_string() && !text.get<std::string>().empty()) {
      message = text.get<std::string>();
    } else {
      message = absl::StrFormat("Twilio send failed: HTTP %d", status);
    }
    Status failure = absl::UnknownError(message);
    // Set even when the code is empty: it marks the failure as one Twilio answered.
    failure.SetPayload(kTwilioCodePayload,
                       absl::Cord(clipCharacters(stringAny(field(answer, "code")), kCodeColumn)));
    return failure;
  }
  TwilioSent sent;
  sent.segments = segmentsOf(field(answer, "num_segments"));
  sent.carrier = clipCharacters(
      firstNonEmpty({stringAny(field(answer, "carrier")), stringAny(field(answer, "to_carrier"))}),
      kCodeColumn);
  if (Json sid = field(answer, "sid"); sid.is_string()) {
    sent.sid = clipCharacters(sid.get<std::string>(), kCodeColumn);
  }
  return sent;
}

// With an API key the key's SID and secret sign in, but the URL still names the account.
// messagesUrl_ is built from apiBaseUrl_, so apiBaseUrl_ must be declared before it in the class:
// members are initialised in declaration order.
TwilioClient::TwilioClient(const Config& cfg, const HttpClient& http)
    : accountSid_(cfg.twilioAccountSid),
      restUser_(usesApiKey(cfg) ? cfg.twilioApiKeySid : cfg.twilioAccountSid),
      restPassword_(usesApiKey(cfg) ? cfg.twilioApiKeySecret : cfg.twilioAuthToken),
      messagingSid_(cfg.twilioMessagingSid),
      senderNumber_(cfg.twilioSenderNumber),
      statusCallbackUrl_(cfg.publicBaseUrl.empty() ? ""
                                                   : cfg.publicBaseUrl + "/webhooks/twilio/status"),
      apiBaseUrl_(cfg.twilioApiBaseUrl.empty() ? kDefaultTwilioApiBaseUrl : cfg.twilioApiBaseUrl),
      messagesUrl_(twilioMessagesUrl(apiBaseUrl_, cfg.twilioAccountSid)),
      http_(http) {}

// Missing credentials or a missing sender fail before anything is posted. A messaging service
// takes precedence over `from`, which is used only when no service is configured; an empty `from`
// falls back to the configured number.
StatusOr<TwilioSent> TwilioClient::send(const std::string& to, const std::string& from,
                                        const std::string& body, int64_t validitySeconds) const {
  if (accountSid_.empty() || restPassword_.empty()) {
    return absl::FailedPreconditionError("Twilio credentials are not configured");
  }
  const std::string& sender = from.empty() ? senderNumber_ : from;
  // Keys in ascending byte order: Body, From | MessagingServiceSid,
  // StatusCallback, To, ValidityPeriod.
  std::vector<std::pair<std::string, std::string>> form = {{"Body", body}};
  if (!messagingSid_.empty()) {
    form.emplace_back("MessagingServiceSid", messagingSid_);
  } else if (sender.empty()) {
    return absl::FailedPreconditionError(
        "Twilio sender number or messaging service SID is required");
  } else {
    form.emplace_back("From", sender);
  }
  if (!statusCallbackUrl_.empty()) form.emplace_back("StatusCallback", statusCallbackUrl_);
  form.emplace_back("To", to);
  // Zero or a negative value leaves the parameter out.
  if (validitySeconds > 0) form.emplace_back("ValidityPeriod", std::to_string(validitySeconds));

  ClientRequest request;
  request.method = "POST";
  request.url = messagesUrl_;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = encodeForm(form);
  // Never sent twice: curl would repeat it on a new connection if a kept
  // one closed after Twilio had read it.
  request.freshConnection = true;
  request.basicAuth = true;
  request.user = restUser_;
  request.password = restPassword_;
  StatusOr<ClientResponse> response = http_.send(request);
  // No answer was read, so the error goes back unchanged, without passing through
  // parseTwilioSendAnswer.
  if (!response.ok()) return response.status();
  StatusOr<TwilioSent> sent = parseTwilioSendAnswer(response->status, response->body);
  if (sent.ok()) sent->statusCallbackRequested = !statusCallbackUrl_.empty();
  return sent;
}

// Returns our messages to `to` from the window that starts just before `since`, oldest first and
// each SID once. A failure on any page fails the whole call, so a result is never a partial list.
StatusOr<std::vector<TwilioListedMessage>> TwilioClient::listCandidates(const std::string& to,
                                                                        const std::string& from,
                                                                        absl::Time since) const {
  if (accountSid_.empty() || restPassword_.empty()) {
    return absl::FailedPreconditionError("Twilio credentials are not configured");
  }
  const std::string& sender = from.empty() ? senderNumber_ : from;
  if (messagingSid_.empty() && sender.empty()) {
    return absl::FailedPreconditionError(
        "Twilio sender number or messaging service SID is required");
  }
  // With a messaging service the sending number is not compared, since the service picks it from
  // its pool.
  auto sentByUs = [&](const TwilioListedMessage& m) {
    return m.to == to &&
           (messagingSid_.empty() ? m.from == sender : m.messagingServiceSid == messagingSid_);
  };
  const absl::Time notBefore = reconcileWindowStart(since);
  std::vector<TwilioListedMessage> found;
  std::set<std::string> seen;  // a message that moved to the next page meanwhile comes twice
  std::string url = messagesUrl_ + "?To=" + queryEscape(to) + "&PageSize=50";
  for (int page = 0;; ++page) {
    // Checked before the next read, so at most kMaxListPages pages are fetched.
    if (page == kMaxListPages) {
      return absl::UnavailableError(absl::StrFormat(
          "Twilio message list: the window holds more than %d pages", kMaxListPages));
    }
    StatusOr<TwilioMessagePage> read = readListPage(url);
    if (!read.ok()) return read.status();
    bool reachedPastWindow = false;
    for (TwilioListedMessage& m : read->messages) {
      if (m.dateCreated < notBefore) {
        // The rest of the page is still examined; only the fetching of further pages stops.
        reachedPastWindow = true;
      } else if (sentByUs(m) && seen.insert(m.sid).second) {
        found.push_back(std::move(m));
      }
    }
    if (reachedPastWindow || read->nextPageUri.empty()) break;
    if (!isTwilioApiPath(read->nextPageUri)) {
      // Never joined to the base: the credentials would go with it.
      return absl::UnavailableError("Twilio message list: next page is not on the API base");
    }
    // nextPageUri starts with "/", as isTwilioApiPath has checked, so it joins the base without a
    // separator.
    url = apiBaseUrl_ + read->nextPageUri;
  }
  sortOldestFirst(found);
  return found;
}

// Unlike a send, this leaves freshConnection alone: repeating a GET creates no message.
StatusOr<TwilioMessagePage> TwilioClient::readListPage(const std::string& url) const {
  ClientRequest request;
  request.method = "GET";
  request.url = url;
  request.basicAuth = true;
  request.user = restUser_;
  request.password = restPassword_;
  StatusOr<ClientResponse> response = http_.send(request);
  if (!response.ok()) return response.status();
  // Every status outside 2xx becomes Unavailable and carries no Twilio code, so twilioErrorCode
  // gives "" for it.
  if (response->status < 200 || response->status > 299) {
    return absl::UnavailableError(
        absl::StrFormat("Twilio message list: HTTP %d", response->status));
  }
  return parseTwilioMessagePage(response->body);
}


}  // namespace lw
