// App is the one service object built at start-up. Every handler and the
// worker work through it; its methods live with their subsystems (the file
// named in each section below).
#ifndef LARK_WIRE_CORE_APP_H_
#define LARK_WIRE_CORE_APP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/time.h"
#include "analytics/clickhouse_queue.h"
#include "core/config.h"
#include "core/domain_types.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/signal.h"
#include "storage/db.h"
#include "storage/queue_item.h"

namespace lw {

class App {
 public:
  App(Config config, std::unique_ptr<Pool> pool);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Service state -------------------------------------------------
  Config cfg;
  std::unique_ptr<Pool> dbPool;
  Pool& db() { return *dbPool; }
  HttpClient http;

  mutable std::shared_mutex workerMu;  // guards worker
  WorkerStatus worker;

  // Analytics schema state: created once, tried again after a failure at
  // most once per clickHouseSchemaRetryInterval.
  std::mutex chMu;
  bool chReady = false;
  absl::Time chLastAttempt = absl::InfinitePast();
  Status chErr;
  absl::Duration clickHouseSchemaRetryInterval = absl::Seconds(60);
  // Analytics rows on their way to the sender thread, which starts with the
  // first row; chSenderMu guards starting and stopping it.
  ClickHouseQueue chQueue{kClickHouseQueueRows};
  std::mutex chSenderMu;
  std::thread chSender;
  std::atomic<bool> chSenderRunning{false};  // set from first start to the end of a stop

  std::mutex limitMu;  // guards nextMsgAt and nextSegAt
  // Pacing clocks on the monotonic clock; the zero point lies before any
  // real reading, so the first send never waits.
  std::chrono::steady_clock::time_point nextMsgAt{};
  std::chrono::steady_clock::time_point nextSegAt{};

  std::atomic<bool> stopRequested{false};
  Signal stopCh;
  Signal wakeCh;
  std::thread workerThread;
  absl::Time startedAt = absl::InfinitePast();
  absl::Duration staleRecoveryInterval = absl::Minutes(1);  // worker's periodic stale recovery

  // ---- core/ (router.cc, health.cc) -----------------------------------
  // The whole HTTP front: security header, the four routes, auth, router.
  void serveHttp(const HttpRequest& r, HttpResponse& w);
  bool internalTokenMatches(const HttpRequest& r) const;
  void handlePublicHealth(const HttpRequest& r, HttpResponse& w);
  void handleInternal(const HttpRequest& r, HttpResponse& w);
  void handleReply(const HttpRequest& r, HttpResponse& w);
  // Handlers not built yet answer 501 through this.
  void handleNotImplemented(const HttpRequest& r, HttpResponse& w);

  // ---- intake/ (queue_outbound.cc, send_endpoints.cc) ----------------------
  // `metadata` is a JSON object or null.
  StatusOr<Json> queueOutbound(const std::string& to, const std::string& from,
                               const std::string& body, const std::string& source,
                               bool bypass, int64_t maxAttempts, const Json& metadata);
  void logValidationFailure(const std::string& messageId, const std::string& queueId,
                            const std::string& to, const std::string& body,
                            const std::string& reason, const std::string& failureType,
                            const std::string& category, const std::string& appName,
                            const std::string& user, const Json& metadata);
  void handleQueueMessage(const HttpRequest& r, HttpResponse& w, const std::string& source,
                          bool bypass);
  void handleValidateMessage(const HttpRequest& r, HttpResponse& w);
  void handleTestSms(const HttpRequest& r, HttpResponse& w);

  // ---- consent/ (consent_store.cc, consent_api.cc, finalize.cc) -----------
  // The consent record as a dictionary of its 23 keys.
  StatusOr<Json> getConsent(const std::string& phone);
  StatusOr<ConsentEligibility> getConsentEligibility(const std::string& phone);
  Status setConsent(const std::string& phone, const std::string& status,
                    const std::string& source, const std::string& userRef,
                    const std::string& accountRef, const std::string& tenantRef,
                    const std::string& version, const std::string& text, const Json& audit);
  Status setConsentWithOptions(const std::string& phone, const std::string& status,
                               const std::string& source, const std::string& userRef,
                               const std::string& accountRef, const std::string& tenantRef,
                               const std::string& version, const std::string& text,
                               const Json& audit, const ConsentUpdateOptions& opts);
  bool hasPendingConsentFinalization(const std::string& phone, const std::string& status,
                                     const std::string& excludeQueueId);
  void finalizePendingConsentForQueue(const std::string& queueId,
                                      const std::string& terminalStatus);
  void handleGetConsent(const HttpRequest& r, HttpResponse& w, const std::string& phone);
  void handleListConsent(const HttpRequest& r, HttpResponse& w);
  void handleUpdateConsent(const HttpRequest& r, HttpResponse& w, const std::string& phone);

  // ---- worker/ (worker.cc, pacing.cc, failure.cc) ---------------------------
  void startWorker();
  // Asks the worker to stop after the pass under way and waits for it.
  void stopWorker();
  void wake();
  void requeueStaleProcessing();
  // One pass; true when it handled an item.
  bool processQueueOnce();
  // The pass after the claim: pre-send check, pacing, send, outcome.
  void handleClaimedItem(QueueItem& item);
  StatusOr<QueueItem> claimQueueItem();
  std::string retrySafetyFailure(const QueueItem& item);
  void setWorker(const std::string& state, bool running, bool processing,
                 const std::string& queueId);
  WorkerStatus workerStatus();
  void waitForRateLimit(int64_t segments);
  RetrySafetyResult retrySafety(const QueueItem& item);
  absl::Duration retryDelay(int64_t attempt);
  void failQueueItem(const QueueItem& item, const std::string& errText,
                     const std::string& twilioCode, const std::string& twilioMessage, bool hard);
  void failQueueItemTerminal(const QueueItem& item, const std::string& errText,
                             const std::string& twilioCode, const std::string& twilioMessage,
                             bool hard);
  void stickQueueItem(const QueueItem& item, const std::string& errText,
                      const std::string& twilioCode, const std::string& twilioMessage, bool hard);
  void markManualOptOutFromTwilioError(const QueueItem& item, const std::string& twilioCode,
                                       const std::string& twilioMessage);

  // ---- twilio/ (send_client.cc, status_webhook.cc, inbound_webhook.cc,
  //              signature.cc) -------------------------------------------
  // The failure is set when the send did not succeed.
  TwilioSendResult sendTwilioMessage(const std::string& to, const std::string& from,
                                     const std::string& body, Status* failure);
  bool validTwilioSignature(const HttpRequest& r);
  void handleTwilioStatus(const HttpRequest& r, HttpResponse& w);
  void handleTwilioInbound(const HttpRequest& r, HttpResponse& w);

  // ---- carrier/ (tmobile_cap.cc) ----------------------------------------
  // Usage report as a dictionary.
  StatusOr<Json> tmobileUsage();
  StatusOr<bool> wouldExceedTMobileCap(int64_t segments);
  void recordTMobileUsageEvent(const QueueItem& item, const std::string& eventType,
                               int64_t segments, const std::string& code,
                               const std::string& msg);
  std::string lastKnownCarrier(const std::string& phone);

  // ---- ops/ (queue_admin.cc, listings.cc, reports.cc, audit.cc) -------------
  void logQueueAction(const std::string& id, const std::string& action,
                      const std::string& actor, const std::string& reason,
                      const std::string& before, const std::string& after,
                      const Json& metadata);
  void handleListQueue(const HttpRequest& r, HttpResponse& w);
  void handleGetQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleDeleteQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleRetryQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleMarkPendingRetry(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleRetryStuck(const HttpRequest& r, HttpResponse& w);
  void handleClearQueue(const HttpRequest& r, HttpResponse& w);
  void handleListMessages(const HttpRequest& r, HttpResponse& w, const std::string& direction);
  void handleConversation(const HttpRequest& r, HttpResponse& w);
  void handleGetMessage(const HttpRequest& r, HttpResponse& w, const std::string& id);
  void handleListDeliveries(const HttpRequest& r, HttpResponse& w, bool errorsOnly);
  void handleRecentErrors(const HttpRequest& r, HttpResponse& w);
  void handleIntegrationStatus(const HttpRequest& r, HttpResponse& w);
  void handleLimits(const HttpRequest& r, HttpResponse& w);
  void handleTMobileUsage(const HttpRequest& r, HttpResponse& w);
  // Tests only: when set, queue administration calls it between testing an
  // item's status and the update that requires that status.
  std::function<void(const std::string& queueId)> queueAdminBeforeUpdateHook;

  // ---- analytics/ (clickhouse_log.cc) -----------------------------------
  // `row` is a dictionary; kind is "activity", "metadata", "content" or
  // "delivery". Prepares the row and queues it for the sender thread; never
  // blocks or fails the caller.
  void insertClickHouseSmsLog(const std::string& kind, Json row);
  // Waits until every row queued before the call has been sent or has
  // failed; false when the timeout passed first.
  bool flushClickHouseMirror(absl::Duration timeout);
  // Flushes for up to RequestTimeout, then stops and joins the sender; rows
  // still queued are dropped. A later row starts the sender again.
  void stopClickHouseMirror();
  void runClickHouseSender();
  void sendClickHouseRun(const std::vector<ClickHouseRow>& run);
  Status clickHouseSchemaStatus();
  Status ensureClickHouseSmsSchema();
  Status clickHouseExec(absl::Time deadline, const std::string& query,
                        const std::string& body);
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_APP_H_
