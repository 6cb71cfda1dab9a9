// The three outcomes of an attempt that did not succeed (retry later, fail
// for good, park for an operator) and the consent consequence of 21610.
#include "worker/failure.h"

#include <optional>
#include <string>

#include "core/app.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {
namespace {

// How an outcome sets the two columns that differ between the writers: a
// fixed SQL fragment, or "?" with the value.
struct Column {
  // Spliced into the statement text, so it must be a fixed fragment and not data. `value` has to
  // be set exactly when this is "?", or the parameters shift against the placeholders.
  std::string_view sql;
  std::optional<SqlParam> value;
};

// Writes the same status to the queue row and then to its message row, as two separate statements.
// Clearing processing_at releases the mark of the attempt in progress, whichever outcome is
// written.
void writeOutcome(App& app, const QueueItem& item, std::string_view status, Column stuckReason,
                  Column nextAttempt, const std::string& errText, const std::string& twilioCode,
                  const std::string& twilioMessage, bool hard) {
  // The order here must follow the placeholders in the first UPDATE. A retry binds seven values,
  // as its stuck_reason is assigned to itself without one; a terminal failure binds six, as both
  // columns are plain SQL.
  SqlParams params = {std::string(status), errText};
  if (stuckReason.value) params.push_back(*stuckReason.value);
  if (nextAttempt.value) params.push_back(*nextAttempt.value);
  params.push_back(nullIfEmpty(twilioCode));
  // Without a text from Twilio the general error text stands in, so the column is NULL only when
  // both are empty.
  params.push_back(nullIfEmpty(firstNonEmpty({twilioMessage, errText})));
  params.push_back(hard);
  params.push_back(item.id);
  (void)app.db().exec(
      std::string("UPDATE sms_queue SET status = ?, processing_at = NULL, last_error = ?, "
                  "stuck_reason = ") +
          std::string(stuckReason.sql) + ", next_attempt_at = " + std::string(nextAttempt.sql) +
          ", twilio_error_code = ?, twilio_error_message = ?, hard_error = ? WHERE id = ?",
      params);
  (void)app.db().exec(
      "UPDATE sms_messages SET status = ?, error_code = ?, error_message = ?, "
      "updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
      {std::string(status), nullIfEmpty(twilioCode), errText, item.messageId});
}

void mirrorOutcome(App& app, const QueueItem& item, const char* activity,
                   std::string_view status, const std::string& errText) {
  app.insertClickHouseSmsLog("activity", Json{{"activity", activity},
                                              {"message_id", item.messageId},
                                              {"queue_id", item.id},
                                              {"phone_e164", item.to},
                                              {"status", status},
                                              {"error_message", errText},
                                              {"created_at", formatTime(absl::Now())}});
}

}  // namespace

bool isNonRetryableQueueItem(const QueueItem& item) {
  // A substring match, so a source such as " SMS_Verification " counts too.
  return toLower(trimSpace(item.source)).find("verification") != std::string::npos;
}

// `attempt` counts from 1, and attempts beyond the schedule reuse its last entry. With three
// entries, attempt 1 takes index 0, while attempt 5 gives index 4 and is held to index 2. The
// empty check must come before the clamp, where size() - 1 would wrap round.
absl::Duration App::retryDelay(int64_t attempt) {
  if (attempt <= 0) return absl::Minutes(1);
  const auto& schedule = cfg.retrySchedule;
  if (schedule.empty()) return absl::Minutes(1);
  size_t index = static_cast<size_t>(attempt - 1);
  if (index >= schedule.size()) index = schedule.size() - 1;
  return schedule[index];
}

// Chooses between another try and parking by the attempts used up, then writes the rows, settles
// consent and mirrors the result.
void App::failQueueItem(const QueueItem& item, const std::string& errText,
                        const std::string& twilioCode, const std::string& twilioMessage,
                        bool hard) {
  // item.attempts is taken as the count before this failure. With maxAttempts 3, a stored 1 makes
  // this attempt 2 and leaves a retry, while a stored 2 makes it 3 and parks the item.
  const int64_t attempt = item.attempts + 1;
  const absl::Time next = absl::Now() + retryDelay(attempt);
  const std::string_view status = attempt < item.maxAttempts ? kQueuePendingRetry : kQueueStuck;
  // The reason is written only when the item is parked; a retry keeps the
  // column as it was.
  Column stuckReason = status == kQueueStuck ? Column{"?", errText} : Column{"stuck_reason", {}};
  writeOutcome(*this, item, status, stuckReason, Column{"?", next}, errText, twilioCode,
               twilioMessage, hard);
  // A pending retry may still succeed, so its consent change stays open until the item reaches a
  // final or parked status.
  if (status == kQueueStuck) finalizePendingConsentForQueue(item.id, std::string(status));
  mirrorOutcome(*this, item, "outbound_send_failed", status, errText);
}

// Ends the item whatever attempts remain. Any earlier stuck reason is cleared, and next_attempt_at
// takes the database's clock instead of a computed delay.
void App::failQueueItemTerminal(const QueueItem& item, const std::string& errText,
                                const std::string& twilioCode, const std::string& twilioMessage,
                                bool hard) {
  writeOutcome(*this, item, kQueueFailed, Column{"NULL", {}}, Column{"UTC_TIMESTAMP(6)", {}},
               errText, twilioCode, twilioMessage, hard);
  finalizePendingConsentForQueue(item.id, std::string(kQueueFailed));
  mirrorOutcome(*this, item, "outbound_send_failed", kQueueFailed, errText);
}

void App::stickQueueItem(const QueueItem& item, const std::string& errText,
                         const std::string& twilioCode, const std::string& twilioMessage,
                         bool hard) {
  // Assigning next_attempt_at to itself keeps the stored time, since parking here plans no new
  // attempt.
  writeOutcome(*this, item, kQueueStuck, Column{"?", errText}, Column{"next_attempt_at", {}},
               errText, twilioCode, twilioMessage, hard);
  finalizePendingConsentForQueue(item.id, std::string(kQueueStuck));
  mirrorOutcome(*this, item, "outbound_stuck", kQueueStuck, errText);
}

// Records the opt-out that Twilio's 21610 reveals as if the person's STOP keyword had been
// received here. It changes consent only; the queue item's own outcome is written by the other
// methods.
void App::markManualOptOutFromTwilioError(const QueueItem& item, const std::string& twilioCode,
                                          const std::string& twilioMessage) {
  Json audit = {{"queue_id", item.id},
                {"message_id", item.messageId},
                {"twilio_error_code", twilioCode},
                {"twilio_error_message", twilioMessage},
                {"source", "twilio_21610_backfill"}};
  ConsentUpdateOptions opts;
  opts.manualOptOutProvided = true;
  opts.manuallyOptedOut = true;
  opts.optOutSource = "twilio_21610";
  opts.lastKeyword = "STOP";
  Status written =
      setConsentWithOptions(item.to, "out", "manual_sms_keyword", "", "", "", "", "", audit, opts);
  // The activity row below is written only after the consent change succeeded, so the log does not
  // report an opt-out that was not stored.
  if (!written.ok()) {
    logf("mark manual opt-out from Twilio 21610 for %s: %s", item.to, errorText(written));
    return;
  }
  insertClickHouseSmsLog("activity", Json{{"activity", "manual_sms_opt_out_backfilled"},
                                          {"message_id", item.messageId},
                                          {"queue_id", item.id},
                                          {"phone_e164", item.to},
                                          {"status", "out"},
                                          {"source", "twilio_21610"},
                                          {"created_at", formatTime(absl::Now())}});
}

}  // namespace lw
