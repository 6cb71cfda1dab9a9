// lark-wire: start-up, then serving until the listener fails or a stop
// signal drains the server and the worker.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/pool_limits.h"
#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "storage/migrations.h"
#include "storage/galera_check.h"
#include "storage/startup_steps.h"

namespace {

constexpr int kHandlerThreads = 24;

[[noreturn]] void fatal(const std::string& line) {
  lw::logAt(lw::LogLevel::kError, line);
  std::exit(1);
}

// The settings, each checked: any that does not parse, is out of range or
// contradicts another stops the start, every one of them named.
lw::Config loadCheckedConfigOrExit() {
  lw::ConfigLoad load = lw::loadConfigChecked();
  lw::setLogJson(load.config.logJson);
  for (const std::string& error : load.errors) {
    lw::logAt(lw::LogLevel::kError, "invalid setting: " + error);
  }
  if (!load.errors.empty()) std::exit(1);
  return std::move(load.config);
}

// Blocks the stop signals in every thread started after this, so one thread
// of ours can take them with sigwait.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes early must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  return set;
}

// Says at start when every send is bound to fail, so a service without
// Twilio settings is never mistaken for one that sends.
void logTwilioGaps(const lw::Config& cfg) {
  if (!lw::hasTwilioRestCredentials(cfg)) {
    lw::logLine(
        "TWILIO_ACCOUNT_SID and TWILIO_AUTH_TOKEN (or TWILIO_API_KEY_SID and "
        "TWILIO_API_KEY_SECRET) are not set: every send will fail "
        "with \"Twilio credentials are not configured\"");
  } else if (cfg.twilioMessagingSid.empty() && cfg.twilioSenderNumber.empty()) {
    lw::logLine(
        "neither TWILIO_MESSAGING_SERVICE_SID nor TWILIO_SENDER_NUMBER is set: sends without "
        "their own sender number will fail");
  }
}

// Without a public base URL the webhook signature is checked against the
// URL each request's own Host header names: any host Twilio signs for on
// the same account passes. Said at start, so it is never a surprise.
void logWebhookBase(const lw::Config& cfg) {
  if (!cfg.publicBaseUrl.empty()) return;
  lw::logLine(
      "LARK_WIRE_PUBLIC_BASE_URL is not set: Twilio webhook signatures are checked against the "
      "URL each request's Host header names, and a webhook signed for another host of the same "
      "Twilio account would pass; set it in production");
}

}  // namespace

int main() {
  sigset_t stopSignals = blockStopSignals();

  lw::Config cfg = loadCheckedConfigOrExit();
  if (lw::Status token = lw::checkInternalApiToken(cfg.internalApiToken); !token.ok()) {
    fatal(lw::errorText(token));
  }
  if (lw::Status secret = lw::checkCallbackSigningSecret(cfg.callbacks.signingSecret);
      !secret.ok()) {
    fatal(lw::errorText(secret));
  }
  if (!cfg.callbacks.enabled()) {
    lw::logf("LARK_WIRE_CALLBACK_SIGNING_SECRET is not set: no events are sent to calling "
             "applications, and a send naming callback_url is refused");
  }
  logTwilioGaps(cfg);
  logWebhookBase(cfg);

  const lw::PoolLimits poolLimits = lw::servicePoolLimits(cfg);
  lw::StatusOr<std::unique_ptr<lw::Pool>> pool = lw::Pool::open(cfg.databaseDsn);
  if (!pool.ok()) fatal("open database: " + lw::errorText(pool.status()));
  (*pool)->setLimits(poolLimits);
  {
    // Schema changes run on a pool of their own without the read time-out
    // meant for requests: an index built on a large table takes longer.
    lw::StatusOr<std::unique_ptr<lw::Pool>> schemaPool =
        lw::Pool::openForSchemaChanges(cfg.databaseDsn);
    if (!schemaPool.ok()) fatal("open database: " + lw::errorText(schemaPool.status()));
    lw::Pool& schema = **schemaPool;
    schema.setLimits(poolLimits);
    if (lw::Status s = schema.ping(); !s.ok()) fatal("connect database: " + lw::errorText(s));
    const std::string galera =
        lw::galeraStartWarning(lw::isGaleraNode(schema), cfg.dbSingleWriter);
    if (!galera.empty()) lw::logLine(galera);
    if (lw::Status s = lw::migrate(schema); !s.ok()) {
      fatal("database migration failed: " + lw::errorText(s));
    }
    if (lw::Status s = lw::runStartupSteps(schema); !s.ok()) {
      fatal("database index setup failed: " + lw::errorText(s));
    }
  }

  auto app = std::make_unique<lw::App>(cfg, *std::move(pool));
  app->startWorker();
  app->startCallbacks();

  lw::ServerOptions options;
  options.handlerThreads = kHandlerThreads;
  options.bodyLimit = static_cast<size_t>(cfg.maxRequestBodyBytes);
  options.headerLimit = static_cast<size_t>(cfg.maxRequestHeaderBytes);
  options.maxQueuedRequests = static_cast<size_t>(cfg.maxQueuedRequests);
  options.maxConnectionsPerAddress = static_cast<size_t>(cfg.maxConnectionsPerAddress);
  options.maxBufferedBytes = static_cast<size_t>(cfg.maxBufferedRequestBytes);
  options.headerTimeout = cfg.headerTimeout;
  options.bodyMinBytesPerSecond = static_cast<size_t>(cfg.bodyMinBytesPerSecond);
  // Descriptors beside the connections: the database pool, the outbound
  // HTTP connections each handler thread, each of the worker's senders and
  // the mirror may keep, the listener, standard streams and files.
  options.maxConnections =
      cfg.maxConnections > 0
          ? static_cast<size_t>(cfg.maxConnections)
          : lw::defaultMaxConnections(poolLimits.maxOpen + 2 * kHandlerThreads + 64 +
                                      static_cast<int>(cfg.maxSendsInFlight) +
                                      static_cast<int>(cfg.callbacks.concurrency) + 4);
  lw::HttpServer server([&app](const lw::HttpRequest& r, lw::HttpResponse& w) {
    app->serveHttp(r, w);
  }, options);
  std::string address = cfg.host + ":" + cfg.port;
  lw::logf("lark-wire listening on %s://%s", cfg.scheme, address);
  lw::logf("http: at most %d open connections (%d from one address) and %d queued requests",
           static_cast<int64_t>(options.maxConnections), cfg.maxConnectionsPerAddress,
           cfg.maxQueuedRequests);
  if (lw::Status s = server.listen(cfg.host, cfg.port); !s.ok()) fatal(lw::errorText(s));

  std::thread signals([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.shutdown();
  });
  signals.detach();

  lw::Status served = server.run();
  // The listener is closed and requests under way have been answered; the
  // worker finishes its pass before the process ends.
  app->stopWorker();
  app->stopCallbacks();
  if (!served.ok()) fatal(lw::errorText(served));
  return 0;
}
