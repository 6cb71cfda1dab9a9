// ClickHouseMirror: copies of the service's events in ClickHouse. Callers
// hand it rows and return at once; one sender thread creates the schema
// (once, tried again after a failure) and sends the rows in batched
// INSERTs. A slow or absent ClickHouse costs rows, never a caller's time.
//
// Owns: the row queue, the sender thread and the schema state.
// Thread-safe: every method may be called from any thread.
#ifndef LARK_WIRE_ANALYTICS_CLICKHOUSE_MIRROR_H_
#define LARK_WIRE_ANALYTICS_CLICKHOUSE_MIRROR_H_

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"
#include "absl/time/time.h"
#include "analytics/clickhouse_queue.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service_metrics.h"

namespace lw {

class ClickHouseMirror {
 public:
  // Reads cfg.clickHouseBaseUrl (empty: the mirror is off),
  // cfg.clickHouseDatabase and cfg.requestTimeout; counts rows queued, sent
  // and dropped into `metrics`.
  ClickHouseMirror(const Config& cfg, const HttpClient& http, ServiceMetrics& metrics);
  // Stops the sender (see stop()).
  ~ClickHouseMirror();
  ClickHouseMirror(const ClickHouseMirror&) = delete;
  ClickHouseMirror& operator=(const ClickHouseMirror&) = delete;

  // `row` is a dictionary; kind is "activity", "metadata", "content" or
  // "delivery". Prepares the row and queues it for the sender thread, which
  // starts with the first row; never blocks or fails the caller.
  void insertSmsLog(const std::string& kind, Json row);

  // Waits until every row queued before the call has been sent or has
  // failed; false when the timeout passed first.
  bool flush(absl::Duration timeout);

  // Flushes for up to the request time-out, then stops and joins the
  // sender; rows still queued are dropped. A later row starts it again.
  void stop();

  // After a failed schema step the schema is tried again once this long
  // has passed (default 60 s).
  void setSchemaRetryIntervalForTest(absl::Duration interval);

 private:
  void runSender();
  void sendRun(const std::vector<ClickHouseRow>& run);
  Status schemaStatus();
  Status ensureSchema();
  Status exec(absl::Time deadline, const std::string& query, const std::string& body);

  const std::string baseUrl_;
  const std::string database_;  // quoted
  const absl::Duration requestTimeout_;
  const HttpClient& http_;
  CounterFamily& rows_;  // {result}

  ClickHouseQueue queue_{kClickHouseQueueRows};

  Mutex schemaMu_;  // held while the schema is made, so first users wait
  bool schemaReady_ ABSL_GUARDED_BY(schemaMu_) = false;
  absl::Time lastSchemaAttempt_ ABSL_GUARDED_BY(schemaMu_) = absl::InfinitePast();
  Status schemaErr_ ABSL_GUARDED_BY(schemaMu_);
  absl::Duration schemaRetryInterval_ ABSL_GUARDED_BY(schemaMu_) = absl::Seconds(60);

  Mutex senderMu_;  // starting and stopping the sender
  std::thread sender_ ABSL_GUARDED_BY(senderMu_);
  // Set from the first start to the end of a stop, so callers skip the
  // lock on their way in.
  std::atomic<bool> senderRunning_{false};

  // While ClickHouse is down or refuses rows, one line per interval each.
  ThrottledLog schemaLog_{absl::Seconds(10)};
  ThrottledLog insertLog_{absl::Seconds(10)};
};

}  // namespace lw

#endif  // LARK_WIRE_ANALYTICS_CLICKHOUSE_MIRROR_H_
