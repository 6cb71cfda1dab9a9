// The worker with every collaborator it uses, on the test database and the
// fake Twilio: what the worker's tests and its fault tests build.
#ifndef LARK_WIRE_TESTS_SUPPORT_WORKER_UNDER_TEST_H_
#define LARK_WIRE_TESTS_SUPPORT_WORKER_UNDER_TEST_H_

#include <utility>

#include "support/stores.h"
#include "twilio/twilio_client.h"
#include "worker/outcomes.h"
#include "worker/pacer.h"
#include "worker/pre_send_check.h"
#include "worker/worker.h"

namespace lw::testing {

struct WorkerUnderTest : Stores {
  explicit WorkerUnderTest(Config c)
      : Stores(std::move(c)),
        twilio(cfg, http),
        pacer(cfg.globalMps, cfg.globalSegmentMps),
        check(gate),
        outcomes(cfg.retrySchedule, queue, consent, finalizer, carrier, mirror, metrics),
        worker(queue, check, pacer, twilio, outcomes, metrics, cfg.maxSendsInFlight) {}
  TwilioClient twilio;
  Pacer pacer;
  PreSendCheck check;
  Outcomes outcomes;
  Worker worker;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_WORKER_UNDER_TEST_H_
