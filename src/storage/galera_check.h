// What the service asks of a Galera cluster, checked at start: it runs on
// one only when every instance writes through the same node (a proxy that
// sends all connections to one node, the others as its backups). Galera
// cannot tell; the operator says so with LARK_WIRE_DB_SINGLE_WRITER.
#ifndef LARK_WIRE_STORAGE_GALERA_CHECK_H_
#define LARK_WIRE_STORAGE_GALERA_CHECK_H_

#include <string>

#include "storage/db.h"

namespace lw {

// Whether the server `db` reaches is a Galera node with replication on
// (wsrep_on). A server without Galera, or one that cannot say, is not.
bool isGaleraNode(Pool& db);

// The warning the start logs, or "" when there is nothing to warn about:
// a Galera node without the operator's word that every instance writes
// through one node.
std::string galeraStartWarning(bool galeraNode, bool singleWriter);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_GALERA_CHECK_H_
