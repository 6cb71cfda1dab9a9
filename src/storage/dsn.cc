// Reading the MySQL driver's data source name into connection settings.
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/config.h"
#include "core/text.h"
#include "storage/db.h"

namespace lw {
namespace {

Status dsnError(absl::string_view what) {
  return absl::InvalidArgumentError("invalid DSN: " + std::string(what));
}

// The spellings Go's strconv.ParseBool accepts.
bool isBool(std::string_view v) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE",
                                "false", "False"}) {
    if (v == word) return true;
  }
  return false;
}

// The client library counts these time-outs in whole seconds; a positive
// duration below one second rounds up so it does not turn into "none".
Status durationParam(const std::string& key, const std::string& value, unsigned* seconds) {
  absl::Duration d;
  if (!parseDuration(value, &d) || d < absl::ZeroDuration()) {
    return dsnError(absl::StrCat(key, " must be a duration such as 5s"));
  }
  *seconds = static_cast<unsigned>(absl::ToInt64Seconds(absl::Ceil(d, absl::Seconds(1))));
  return absl::OkStatus();
}

// A file the TLS handshake reads; its path is no secret and says nothing
// of the key's contents.
Status tlsFileParam(const std::string& key, const std::string& value, std::string* path) {
  if (value.empty()) return dsnError(absl::StrCat(key, " needs a file path"));
  *path = value;
  return absl::OkStatus();
}

// A file given turns TLS on; a certificate and its key go together.
Status finishTls(Dsn& dsn) {
  if (!dsn.tlsCA.empty() || !dsn.tlsCert.empty() || !dsn.tlsKey.empty()) dsn.tls = true;
  if (dsn.tlsCert.empty() != dsn.tlsKey.empty()) {
    return dsnError("tlsCert and tlsKey go together (a client certificate and its key)");
  }
  return absl::OkStatus();
}

Status applyParam(Dsn& dsn, const std::string& key, const std::string& value) {
  if (key == "parseTime") {
    // Times are always read back as UTC time values.
    if (!isBool(value)) return dsnError("parseTime must be true or false");
    return absl::OkStatus();
  }
  if (key == "charset") {
    // The driver accepts a list and uses the first one the server knows.
    std::vector<std::string> names = absl::StrSplit(value, ',');
    if (names.empty() || names[0].empty()) return dsnError("empty charset");
    dsn.charset = names[0];
    return absl::OkStatus();
  }
  if (key == "collation") {
    if (value.empty()) return dsnError("empty collation");
    dsn.collation = value;
    return absl::OkStatus();
  }
  if (key == "loc") {
    if (value != "UTC") return dsnError("only loc=UTC is supported");
    return absl::OkStatus();
  }
  if (key == "tls") {
    // The server is always verified: no "skip-verify" or "preferred".
    if (value != "true" && value != "false") return dsnError("tls must be true or false");
    dsn.tls = value == "true";
    return absl::OkStatus();
  }
  if (key == "tlsCA") return tlsFileParam(key, value, &dsn.tlsCA);
  if (key == "tlsCert") return tlsFileParam(key, value, &dsn.tlsCert);
  if (key == "tlsKey") return tlsFileParam(key, value, &dsn.tlsKey);
  if (key == "timeout") return durationParam(key, value, &dsn.connectTimeoutSeconds);
  if (key == "readTimeout") return durationParam(key, value, &dsn.readTimeoutSeconds);
  if (key == "writeTimeout") return durationParam(key, value, &dsn.writeTimeoutSeconds);
  return dsnError(absl::StrCat("unsupported parameter \"", key, "\""));
}

Status parseAddress(Dsn& dsn, std::string_view net, std::string_view addr) {
  if (net == "unix") {
    if (addr.empty()) return dsnError("unix needs a socket path");
    dsn.socket = std::string(addr);
    dsn.host = "localhost";
    return absl::OkStatus();
  }
  // The network is not echoed: in a malformed DSN it may be part of the
  // password.
  if (net != "tcp") return dsnError("unsupported network");
  if (addr.empty()) return absl::OkStatus();
  std::string_view host = addr;
  std::string_view port;
  if (!addr.empty() && addr[0] == '[') {  // [::1]:3306
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return dsnError("bad address");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return dsnError("bad address");
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!host.empty()) dsn.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    if (!absl::SimpleAtoi(absl::string_view(port.data(), port.size()), &value) || value == 0 ||
        value > 65535) {
      return dsnError("bad port");
    }
    dsn.port = value;
  }
  return absl::OkStatus();
}

}  // namespace

StatusOr<Dsn> parseDsn(std::string_view text) {
  Dsn dsn;
  // The slash before the database name is the last one ahead of the
  // parameters, whose file paths hold slashes of their own. The parameters
  // start at the first "?" after the last "@" (a password may hold "?").
  const size_t at = text.rfind('@');
  const size_t query = text.find('?', at == std::string_view::npos ? 0 : at);
  size_t slash = text.substr(0, query).rfind('/');
  if (slash == std::string_view::npos) return dsnError("missing the slash before the database name");
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);

  // The database name is everything after the last slash, up to "?".
  std::string_view dbname = tail;
  std::string_view params;
  if (size_t q = tail.find('?'); q != std::string_view::npos) {
    dbname = tail.substr(0, q);
    params = tail.substr(q + 1);
  }
  if (!pathUnescape(dbname, &dsn.database)) return dsnError("bad database name");

  // user[:password]@net(addr); the password may itself hold "@".
  std::string_view address = head;
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    address = head.substr(at + 1);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      dsn.user = std::string(userinfo.substr(0, colon));
      dsn.password = std::string(userinfo.substr(colon + 1));
    } else {
      dsn.user = std::string(userinfo);
    }
  }
  if (!address.empty()) {
    size_t open = address.find('(');
    std::string_view net = address.substr(0, open);
    std::string_view addr;
    if (open != std::string_view::npos) {
      if (address.back() != ')') return dsnError("unclosed address");
      addr = address.substr(open + 1, address.size() - open - 2);
    }
    if (Status s = parseAddress(dsn, net, addr); !s.ok()) return s;
  }

  QueryPairs pairs;
  if (!params.empty()) {
    if (!parseQuery(params, &pairs)) return dsnError("bad parameters");
    for (const auto& [key, value] : pairs) {
      if (Status s = applyParam(dsn, key, value); !s.ok()) return s;
    }
  }
  if (Status s = finishTls(dsn); !s.ok()) return s;
  return dsn;
}

}  // namespace lw
