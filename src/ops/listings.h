// Listings: the operators' read-only views of queue items, messages,
// delivery callbacks and recent errors, each row a record (ops/*_record.h).
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_OPS_LISTINGS_H_
#define LARK_WIRE_OPS_LISTINGS_H_

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "storage/db.h"

namespace lw {

class Listings {
 public:
  explicit Listings(Pool& db) : db_(db) {}
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  // Each listing answers its records newest first, or null for none.
  // Queue items, all or those with `status` ("" for all).
  StatusOr<Json> queueItems(const std::string& status, int64_t limit);
  // The record of queue item `id`; kNotFound when there is none.
  StatusOr<Json> queueItem(const std::string& id);
  // Messages of one direction ("outbound" or "inbound").
  StatusOr<Json> messages(const std::string& direction, int64_t limit);
  // Messages from or to `phone`.
  StatusOr<Json> conversation(const std::string& phone, int64_t limit);
  // The record of message `id`; kNotFound when there is none.
  StatusOr<Json> message(const std::string& id);
  // Delivery callbacks, all or those that report an error.
  StatusOr<Json> deliveries(bool errorsOnly, int64_t limit);
  // Queue items with an error, by last update.
  StatusOr<Json> recentErrors(int64_t limit);

 private:
  Pool& db_;
};

}  // namespace lw

#endif  // LARK_WIRE_OPS_LISTINGS_H_
