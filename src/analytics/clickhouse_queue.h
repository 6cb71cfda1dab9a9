// The analytics mirror's row queue: callers push encoded rows and return at
// once; the sender thread takes them a run of one table at a time, each
// table's rows in arrival order. The queue holds a fixed number of rows and refuses rows when full,
// so a slow ClickHouse costs rows, never caller time.
#ifndef LARK_WIRE_ANALYTICS_CLICKHOUSE_QUEUE_H_
#define LARK_WIRE_ANALYTICS_CLICKHOUSE_QUEUE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"
#include "absl/time/time.h"

namespace lw {

// Rows the queue holds before it refuses more, and rows sent in one INSERT.
inline constexpr size_t kClickHouseQueueRows = 10000;
inline constexpr size_t kClickHouseRunRows = 500;

// One row for the mirror. An empty table means the row writes nothing; it
// still takes the sender through the schema step, as every call does.
struct ClickHouseRow {
  std::string_view table;  // one of the static table names, or ""
  std::string line;        // the JSONEachRow line, without its newline
};

class ClickHouseQueue {
 public:
  explicit ClickHouseQueue(size_t capacity) : capacity_(capacity) {}
  ClickHouseQueue(const ClickHouseQueue&) = delete;
  ClickHouseQueue& operator=(const ClickHouseQueue&) = delete;

  // False when the row was refused: the queue is full (the row is counted
  // as dropped) or closed.
  bool push(ClickHouseRow row);

  // Waits for rows and takes up to `max` rows of the oldest row's table,
  // from anywhere in the queue, in arrival order. Empty once the queue is closed, even with rows left.
  std::vector<ClickHouseRow> takeRun(size_t max);

  // Marks `n` taken rows as sent or failed.
  void done(size_t n);

  // Waits until every row pushed before the call is done. False when the
  // timeout passed first.
  bool flush(absl::Duration timeout);

  // The count of rows dropped since the last report, when it is not zero
  // and the last report is at least a second before `now`; 0 otherwise.
  uint64_t takeDropReport(absl::Time now);

  // close wakes the sender and makes takeRun and push refuse; reopen
  // discards what is left (counted done) and accepts rows again.
  void close();
  void reopen();

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar changed_;  // rows pushed, rows done, closed
  std::deque<ClickHouseRow> rows_ ABSL_GUARDED_BY(mu_);
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;  // rows ever accepted
  uint64_t done_ ABSL_GUARDED_BY(mu_) = 0;    // rows ever sent, failed or discarded
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Refused for lack of room since the last report.
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Time lastDropReport_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
};

}  // namespace lw

#endif  // LARK_WIRE_ANALYTICS_CLICKHOUSE_QUEUE_H_
