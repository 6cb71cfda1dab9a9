// QueueAudit: the trail of what was done to queue items and by whom
// (sms_queue_actions).
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_STORAGE_QUEUE_AUDIT_H_
#define LARK_WIRE_STORAGE_QUEUE_AUDIT_H_

#include <string>

#include "core/json.h"
#include "storage/db.h"

namespace lw {

// One row of the trail. Empty texts (but performedBy) are stored as NULL.
struct QueueAction {
  std::string queueId;  // "" for actions on many items
  std::string action;
  std::string performedBy;
  std::string reason;
  std::string before;
  std::string after;
  Json metadata;  // null, or a value that cannot be encoded, is stored as {}
};

class QueueAudit {
 public:
  explicit QueueAudit(Pool& db) : db_(db) {}
  QueueAudit(const QueueAudit&) = delete;
  QueueAudit& operator=(const QueueAudit&) = delete;

  // Writes the row; a failure is ignored, since the trail never fails the
  // action it describes.
  void log(const QueueAction& a);
  // The same inside a caller's transaction; the caller decides what a
  // failure means.
  Status log(Conn& c, const QueueAction& a);

 private:
  Pool& db_;
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_QUEUE_AUDIT_H_
