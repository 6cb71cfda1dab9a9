#include "analytics/clickhouse_queue.h"

#include "absl/time/clock.h"

namespace lw {

bool ClickHouseQueue::push(ClickHouseRow row) {
  MutexLock lock(&mu_);
  if (closed_) return false;
  if (rows_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  rows_.push_back(std::move(row));
  ++pushed_;
  changed_.signalAll();
  return true;
}

std::vector<ClickHouseRow> ClickHouseQueue::takeRun(size_t max) {
  MutexLock lock(&mu_);
  while (!closed_ && rows_.empty()) changed_.wait(&mu_);
  std::vector<ClickHouseRow> run;
  if (closed_) return run;
  // Callers interleave tables (one request writes to three), so a run
  // gathers the oldest row's table from the whole queue; rows of each table
  // keep their order, and other tables' rows keep their places.
  const std::string_view table = rows_.front().table;
  std::deque<ClickHouseRow> rest;
  for (ClickHouseRow& row : rows_) {
    if (run.size() < max && row.table == table) {
      run.push_back(std::move(row));
    } else {
      rest.push_back(std::move(row));
    }
  }
  rows_.swap(rest);
  return run;
}

void ClickHouseQueue::done(size_t n) {
  MutexLock lock(&mu_);
  done_ += n;
  changed_.signalAll();
}

bool ClickHouseQueue::flush(absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  MutexLock lock(&mu_);
  const uint64_t target = pushed_;
  while (done_ < target && !changed_.waitWithDeadline(&mu_, deadline)) {
  }
  return done_ >= target;
}

uint64_t ClickHouseQueue::takeDropReport(absl::Time now) {
  MutexLock lock(&mu_);
  if (dropped_ == 0 || now - lastDropReport_ < absl::Seconds(1)) return 0;
  const uint64_t n = dropped_;
  dropped_ = 0;
  lastDropReport_ = now;
  return n;
}

void ClickHouseQueue::close() {
  MutexLock lock(&mu_);
  closed_ = true;
  changed_.signalAll();
}

void ClickHouseQueue::reopen() {
  MutexLock lock(&mu_);
  done_ += rows_.size();
  rows_.clear();
  closed_ = false;
  changed_.signalAll();
}

}  // namespace lw
