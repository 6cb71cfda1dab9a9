#include "storage/db_tls.h"

#include <mysql.h>

#include "absl/strings/str_cat.h"

namespace lw {
namespace {

// The client library's number for a failed TLS handshake, a refused
// certificate or host name included.
constexpr unsigned kTlsConnectionError = 2026;

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

void applyTlsOptions(st_mysql* mysql, const Dsn& dsn) {
  if (!dsn.tls) return;
  mysql_ssl_set(mysql, orNull(dsn.tlsKey), orNull(dsn.tlsCert), orNull(dsn.tlsCA), nullptr,
                nullptr);
  my_bool on = 1;
  // Never fall back to plain text, and refuse a certificate that does not
  // chain to the CA or does not name the host.
  mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
}

std::string connectErrorText(st_mysql* mysql, const Dsn& dsn) {
  std::string text = mysql_error(mysql);
  if (dsn.tls && mysql_errno(mysql) == kTlsConnectionError) {
    return absl::StrCat(
        "database TLS refused: the server's certificate must be signed by ",
        dsn.tlsCA.empty() ? "a CA the system trusts" : "the CA in tlsCA (" + dsn.tlsCA + ")",
        " and name the host ", dsn.host, " (", text, ")");
  }
  return text;
}

}  // namespace lw
