/*
 * Ranks status words through one fixed table, so that callers can ask whether a row may go from
 * one status to another. Both functions work from their arguments alone and keep no state.
 */
#include "storage/status_order.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace lw {
namespace {

// Twilio's own words that message rows store as they arrive.
constexpr std::string_view kTwilioAccepted = "accepted";
constexpr std::string_view kTwilioScheduled = "scheduled";

constexpr std::array<std::pair<std::string_view, int>, 15> kOrder = {{
    {kQueueQueued, 0},
    {kQueuePendingRetry, 0},
    {kQueueSending, 1},
    {kQueueProcessing, 1},
    {kQueueSent, 2},
    {kTwilioAccepted, 2},
    {kTwilioScheduled, 2},
    {kQueueDelivered, 3},
    {kTwilioUndelivered, 3},
    {kQueueFailed, 3},
    {kQueueStuck, 3},
    {kQueueBlocked, 3},
    {kQueueExpired, 3},
    {kQueueCanceled, 4},
    {kQueueDeleted, 4},
}};

}  // namespace

int statusRank(std::string_view status) {
  const std::string word = toLower(trimSpace(status));
  for (const auto& [name, rank] : kOrder) {
    if (name == word) return rank;
  }
  return kUnrankedStatus;
}

bool movesForward(std::string_view current, std::string_view next) {
  const int to = statusRank(next);
  // Equal ranks are no step forward: sent (2) to delivered (3) passes, delivered (3) to failed (3)
  // does not. An unranked current is -1, below every step.
  return to != kUnrankedStatus && to > statusRank(current);
}

}  // namespace lw
