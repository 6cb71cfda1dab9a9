#include "worker/worker_lease.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/json.h"

namespace lw {
namespace {

constexpr size_t kHostNameMax = 64;

// The host name as printable ASCII without spaces, so that the id fits the
// lease row's column and reads well in a log line.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "host";
  std::string name;
  for (const char* p = buf; *p && name.size() < kHostNameMax; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    name.push_back(c > 0x20 && c < 0x7f ? static_cast<char>(c) : '_');
  }
  return name;
}

}  // namespace

std::string newInstanceId() { return hostName() + "-" + newId().substr(0, 12); }

WorkerLease::WorkerLease(const Config& cfg, Pool& db, Worker& worker, Timing timing)
    : enabled_(cfg.workerEnabled),
      dsn_(cfg.databaseDsn),
      timing_(timing),
      sendsSettle_(cfg.requestTimeout + timing.settleMargin),
      instanceId_(newInstanceId()),
      db_(db),
      worker_(worker) {}

WorkerLease::~WorkerLease() { stop(); }

void WorkerLease::start() {
  if (!enabled_) {
    logLine("worker: off (LARK_WIRE_WORKER); this instance serves the API only");
    return;
  }
  if (renewer_.joinable()) return;
  if (!store_) {
    StatusOr<std::unique_ptr<WorkerLeaseStore>> store = WorkerLeaseStore::open(dsn_);
    if (!store.ok()) {
      logf("worker lease: %s; this instance runs no worker", logSafe(errorText(store.status())));
      return;
    }
    store_ = *std::move(store);
  }
  {
    MutexLock lock(&mu_);
    stopping_ = false;
    heldUntil_.reset();
    handOverAt_.reset();
    running_ = false;
  }
  logf("worker lease: instance %s competes for it", instanceId_);
  renewer_ = std::thread([this] { renewLoop(); });
  keeper_ = std::thread([this] { keepLoop(); });
}

void WorkerLease::stop() {
  if (!renewer_.joinable()) return;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    changed_.signalAll();
  }
  // The keeper stops the worker before it ends, so once both are joined
  // this instance sends nothing and the lease may go at once.
  keeper_.join();
  renewer_.join();
  if (Status s = store_->release(instanceId_); !s.ok()) {
    logf("worker lease: release: %s; it runs out by itself", logSafe(errorText(s)));
  }
}

WorkerLeaseStatus WorkerLease::status() {
  WorkerLeaseStatus s;
  s.instanceId = instanceId_;
  s.enabled = enabled_;
  {
    MutexLock lock(&mu_);
    s.held = running_;
  }
  StatusOr<WorkerLeaseRow> row = readWorkerLease(db_);
  if (row.ok() && row->live()) s.holder = row->holder;
  return s;
}

bool WorkerLease::held() {
  MutexLock lock(&mu_);
  return running_;
}

// ---- Renewer --------------------------------------------------------------

void WorkerLease::renewLoop() {
  for (;;) {
    const Clock::time_point began = Clock::now();
    StatusOr<WorkerLeaseAttempt> attempt =
        store_->tryHold(instanceId_, timing_.length, sendsSettle_);
    MutexLock lock(&mu_);
    noteAttempt(began, attempt);
    // Paced from each attempt's beginning, so a slow statement does not
    // stretch the gap between renewals.
    const Clock::time_point next =
        began + absl::ToChronoNanoseconds(heldUntil_ ? timing_.renewEvery : timing_.takeEvery);
    while (!stopping_ && Clock::now() < next) waitUntil(next);
    if (stopping_) return;
  }
}

void WorkerLease::noteAttempt(Clock::time_point began,
                              const StatusOr<WorkerLeaseAttempt>& attempt) {
  if (!attempt.ok()) {
    // The lease keeps the end it had; the keeper stops the worker when
    // too little of it is left.
    failureLog_.log("worker lease: " + logSafe(errorText(attempt.status())));
    return;
  }
  if (!attempt->held) {
    lostTo_ = attempt->row.live() ? attempt->row.holder : "";
    heldUntil_.reset();
    handOverAt_.reset();
    changed_.signalAll();
    return;
  }
  heldUntil_ = began + absl::ToChronoNanoseconds(timing_.length);
  if (attempt->row.acquiredAt != acquiredAt_) {
    // A new term: the items earlier holders left in flight become
    // reconcilable when the database's clock reaches the hand-over's end.
    acquiredAt_ = attempt->row.acquiredAt;
    const absl::Duration settle =
        std::max(absl::ZeroDuration(), attempt->row.handOverSettledAt - attempt->row.databaseNow);
    handOverAt_ = Clock::now() + absl::ToChronoNanoseconds(settle + absl::Milliseconds(100));
    logf("worker lease: taken by %s; items left in flight before it are reconciled in %ds",
         instanceId_, static_cast<int64_t>(absl::ToDoubleSeconds(settle) + 0.5));
  }
  changed_.signalAll();
}

// ---- Keeper ---------------------------------------------------------------

void WorkerLease::keepLoop() {
  for (;;) {
    switch (nextAction()) {
      case Action::kStart:
        worker_.start();
        break;
      case Action::kStop:
        // requestStop first: from its return no send begins, while stop
        // waits for the one under way.
        worker_.requestStop();
        worker_.stop();
        break;
      case Action::kRecoverHandOver:
        worker_.recoverStaleSoon();
        break;
      case Action::kExit:
        return;
    }
  }
}

WorkerLease::Action WorkerLease::nextAction() {
  MutexLock lock(&mu_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const auto margin = absl::ToChronoNanoseconds(timing_.stopMargin);
    const bool mayRun = !stopping_ && heldUntil_ && now < *heldUntil_ - margin;
    if (running_ && !mayRun) {
      running_ = false;
      if (stopping_) {
        logLine("worker lease: stopping; this instance stops its worker");
      } else if (!heldUntil_) {
        logf("worker lease: held by %s; this instance stops its worker",
             lostTo_.empty() ? std::string("no one") : lostTo_);
      } else {
        logLine("worker lease: not renewed in time; this instance stops its worker");
      }
      return Action::kStop;
    }
    if (stopping_) return Action::kExit;
    if (!running_ && mayRun) {
      running_ = true;
      return Action::kStart;
    }
    if (running_ && handOverAt_ && now >= *handOverAt_) {
      handOverAt_.reset();
      return Action::kRecoverHandOver;
    }
    // Nothing to do until the lease runs low, the hand-over settles, or
    // the renewer reports.
    Clock::time_point wakeAt = now + std::chrono::hours(1);
    if (running_) wakeAt = std::min(wakeAt, *heldUntil_ - margin);
    if (running_ && handOverAt_) wakeAt = std::min(wakeAt, *handOverAt_);
    waitUntil(wakeAt);
  }
}

void WorkerLease::waitUntil(Clock::time_point deadline) {
  const Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  (void)changed_.waitWithDeadline(&mu_, absl::Now() + absl::FromChrono(left));
}

}  // namespace lw
