// The TLS side of opening a database connection: the client library's
// options from the DSN, and a connect error told in the operator's words
// when the handshake was the cause.
#ifndef LARK_WIRE_STORAGE_DB_TLS_H_
#define LARK_WIRE_STORAGE_DB_TLS_H_

#include <string>

#include "storage/db.h"

struct st_mysql;

namespace lw {

// Sets TLS with verification of the server's certificate and host name,
// when `dsn` asks for TLS; nothing otherwise.
void applyTlsOptions(st_mysql* mysql, const Dsn& dsn);

// The text of a failed connect on `mysql`: the client library's, and for a
// TLS handshake that failed, first what the certificate must be.
std::string connectErrorText(st_mysql* mysql, const Dsn& dsn);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_DB_TLS_H_
