#include "storage/startup_steps.h"

namespace lw {

Status ensureIndexes(Pool& db);

Status runStartupSteps(Pool& db) { return ensureIndexes(db); }

}  // namespace lw
