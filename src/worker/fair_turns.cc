/*
 * Picks by binary search, so `due` must be sorted and hold at least one id.
 */
#include "worker/fair_turns.h"

#include <algorithm>

namespace lw {

const std::string& FairTurns::next(const std::vector<std::string>& due) const {
  auto after = std::upper_bound(due.begin(), due.end(), last_);
  return after == due.end() ? due.front() : *after;
}

}  // namespace lw
