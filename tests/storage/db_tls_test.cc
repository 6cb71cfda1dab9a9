// Database connections over TLS, against a MariaDB server of the test's own
// (tests/fixtures/tls_mariadb.sh) whose certificates openssl makes here: a
// CA with a server certificate for 127.0.0.1 and localhost, a certificate
// of the same CA for another host, a client certificate, and a second CA.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "storage/db.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/service_process.h"

namespace lw {
namespace {

using ::testing::HasSubstr;
using testing::ChildProcess;

constexpr char kMakeCertificates[] = R"(set -e
cd "$1"
ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3 -subj "/CN=$2" 2>/dev/null; }
issue() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 3 \
    -extfile "$1.ext" 2>/dev/null
}
ca ca "lark-wire test CA"
ca other-ca "another CA"
issue server localhost "IP:127.0.0.1,DNS:localhost"
issue wrong-host db.example.invalid "DNS:db.example.invalid"
issue client lark_wire_x509 "DNS:client.invalid"
cp server.pem server-good.pem
cp server.key server-good.key
)";

class DbTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/lark-wire-tls.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    testing::ChildResult made =
        testing::runChild({"bash", "-c", kMakeCertificates, "certs", *dir_}, {}, 60000);
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    int port = 0;
    {
      testing::ReservedPort reserved;
      port = reserved.port();
    }
    port_ = port;
    server_ = new ChildProcess({absl::StrCat(LW_SOURCE_DIR, "/tests/fixtures/tls_mariadb.sh"),
                                *dir_ + "/data", std::to_string(port), *dir_},
                               {});
    ASSERT_TRUE(server_->waitForOutput("ready", 120000)) << server_->output();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  static std::string dsn(const std::string& user, const std::string& params) {
    return absl::StrCat(user, "@tcp(127.0.0.1:", port_, ")/lark_wire",
                        params.empty() ? "" : "?", params);
  }
  static std::string file(const std::string& name) { return *dir_ + "/" + name; }
  static StatusOr<std::unique_ptr<Conn>> connect(const std::string& text) {
    StatusOr<Dsn> parsed = parseDsn(text);
    if (!parsed.ok()) return parsed.status();
    return Conn::open(*parsed);
  }
  // The TLS version of the connection's session; "" for plain text.
  static std::string tlsVersion(Conn& conn) {
    StatusOr<SqlResult> r = conn.query("SHOW SESSION STATUS LIKE 'Ssl_version'");
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() && !r->rows.empty() ? r->rows[0].str(1) : "";
  }
  // Puts the certificate `name` in place of the server's and reloads it.
  static void serveCertificate(const std::string& name) {
    std::filesystem::copy_file(file(name + ".pem"), file("server.pem"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(file(name + ".key"), file("server.key"),
                               std::filesystem::copy_options::overwrite_existing);
    StatusOr<std::unique_ptr<Conn>> admin = connect(dsn("lark_wire", ""));
    ASSERT_TRUE(admin.ok()) << admin.status();
    ASSERT_TRUE((*admin)->execText("FLUSH SSL").ok());
  }

  static std::string* dir_;
  static int port_;
  static ChildProcess* server_;
};

std::string* DbTlsTest::dir_ = nullptr;
int DbTlsTest::port_ = 0;
ChildProcess* DbTlsTest::server_ = nullptr;

// With the CA the server's certificate chains to, the connection is
// encrypted; the same server without TLS in the DSN is plain text, so the
// encryption comes from the DSN.
TEST_F(DbTlsTest, VerifiedAgainstTheCaFile) {
  StatusOr<std::unique_ptr<Conn>> tls = connect(dsn("lark_wire", "tlsCA=" + file("ca.pem")));
  ASSERT_TRUE(tls.ok()) << tls.status();
  EXPECT_THAT(tlsVersion(**tls), HasSubstr("TLS"));
  StatusOr<std::unique_ptr<Conn>> plain = connect(dsn("lark_wire", ""));
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_EQ(tlsVersion(**plain), "");
}

// A certificate of another CA, or of the right CA for another host, is
// refused, and the error says what the certificate must be.
TEST_F(DbTlsTest, RefusesACertificateThatDoesNotMatch) {
  StatusOr<std::unique_ptr<Conn>> otherCa =
      connect(dsn("lark_wire", "tls=true&tlsCA=" + file("other-ca.pem")));
  ASSERT_FALSE(otherCa.ok());
  EXPECT_THAT(errorText(otherCa.status()),
              HasSubstr("database TLS refused: the server's certificate must be signed by the CA "
                        "in tlsCA (" + file("other-ca.pem") + ") and name the host 127.0.0.1"));

  serveCertificate("wrong-host");
  StatusOr<std::unique_ptr<Conn>> wrongHost = connect(dsn("lark_wire", "tlsCA=" + file("ca.pem")));
  serveCertificate("server-good");
  ASSERT_FALSE(wrongHost.ok());
  EXPECT_THAT(errorText(wrongHost.status()), HasSubstr("database TLS refused"));
  // Put back, the right certificate passes again.
  EXPECT_TRUE(connect(dsn("lark_wire", "tlsCA=" + file("ca.pem"))).ok());
}

// A user that needs a client certificate gets in with tlsCert and tlsKey
// and not without.
TEST_F(DbTlsTest, ClientCertificate) {
  const std::string verified = "tlsCA=" + file("ca.pem");
  StatusOr<std::unique_ptr<Conn>> with = connect(dsn(
      "lark_wire_x509", verified + "&tlsCert=" + file("client.pem") + "&tlsKey=" + file("client.key")));
  ASSERT_TRUE(with.ok()) << with.status();
  EXPECT_THAT(tlsVersion(**with), HasSubstr("TLS"));
  EXPECT_FALSE(connect(dsn("lark_wire_x509", verified)).ok());
}

// The service does not start on a server whose certificate does not match,
// and says why.
TEST_F(DbTlsTest, StartRefusedWithAClearMessage) {
  testing::ServiceProcess p(
      {{"LARK_WIRE_INTERNAL_API_TOKEN", "tls-test-token-0123456789abcdef0123456789"},
       {"LARK_WIRE_MARIADB_DSN", dsn("lark_wire", "tlsCA=" + file("other-ca.pem"))},
       {"LARK_WIRE_PORT", "0"}});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.waitExit(30000), 1) << p.log();
  EXPECT_THAT(p.log(), HasSubstr("connect database: "));
  EXPECT_THAT(p.log(), HasSubstr("database TLS refused: the server's certificate must be signed"));
}

}  // namespace
}  // namespace lw
