/*
 * Asks the server for its wsrep_on setting and turns the answer, together with the operator's
 * setting, into a start-up warning or an empty string.
 */
#include "storage/galera_check.h"

namespace lw {

// A failed query also counts as no, so it leads to no warning.
bool isGaleraNode(Pool& db) {
  StatusOr<SqlResult> r = db.query("SELECT @@wsrep_on");
  return r.ok() && !r->rows.empty() && r->rows[0].i64(0) == 1;
}

std::string galeraStartWarning(bool galeraNode, bool singleWriter) {
  if (!galeraNode || singleWriter) return "";
  return "database: this is a Galera node (wsrep_on) and LARK_WIRE_DB_SINGLE_WRITER is not "
         "true: the service is tested on Galera only when every instance writes through the "
         "same node (a proxy with one active node, the others backups); instances writing to "
         "different nodes are not supported (see README, Galera)";
}

}  // namespace lw
