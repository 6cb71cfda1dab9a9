/*
 * Stops the worker before the mirror, because a later row restarts the sender.
 */
#include "core/app.h"

namespace lw {

App::App(Config config, std::unique_ptr<Pool> pool)
    : cfg(std::move(config)), dbPool(std::move(pool)), http(cfg.requestTimeout) {}

App::~App() {
  stopWorker();
  stopClickHouseMirror();
}

}  // namespace lw
