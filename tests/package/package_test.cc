// scripts/package: the Debian package of the binary this build made,
// unpacked with `dpkg -x` into a folder of the test's own (no install, no
// chroot). Its files and their modes, the maintainer scripts, the unit as
// `systemd-analyze` reads it, and the unpacked binary started with the
// settings template against the test database.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "core/http_client.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "storage/db.h"
#include "support/child_process.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::ChildResult;
using testing::runChild;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ChildResult shell(const std::string& script, const std::vector<std::string>& args = {},
                  int timeoutMs = 120000) {
  std::vector<std::string> argv = {"bash", "-c", script, "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runChild(argv, {}, timeoutMs);
}

// NAME=value lines of an environment file as systemd reads them (comments
// and blank lines skipped).
std::map<std::string, std::string> environmentFile(const std::string& text) {
  std::map<std::string, std::string> out;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    line = absl::StripAsciiWhitespace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == absl::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

// The package is built and unpacked once for the suite.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char name[] = "/tmp/lark-wire-package.XXXXXX";
    dir_ = new std::string(mkdtemp(name) ? name : "");
    ASSERT_FALSE(dir_->empty());
    ChildResult built = shell(
        "\"$1\"/scripts/package --binary \"$2\" --out \"$3\"",
        {LW_SOURCE_DIR, testing::serviceBinary(), *dir_}, 600000);
    ASSERT_EQ(built.exitStatus, 0) << built.output;
    std::vector<std::string> lines =
        absl::StrSplit(absl::StripTrailingAsciiWhitespace(built.output), '\n');
    deb_ = new std::string(lines.back());
    root_ = new std::string(*dir_ + "/root");
    ChildResult unpacked = shell("dpkg -x \"$1\" \"$2\" && dpkg-deb -e \"$1\" \"$2/DEBIAN\"",
                                 {*deb_, *root_});
    ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.output;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (dir_ && !dir_->empty()) std::filesystem::remove_all(*dir_, ec);
  }
  void SetUp() override {
    ASSERT_NE(root_, nullptr) << "the package was not built";
    ASSERT_TRUE(std::filesystem::exists(*root_)) << "the package was not unpacked";
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* deb_ = nullptr;
  static inline std::string* root_ = nullptr;
};

TEST_F(PackageTest, HoldsItsFilesOwnedByRootWithTheirModes) {
  ChildResult listing = shell("dpkg-deb -c \"$1\"", {*deb_});
  ASSERT_EQ(listing.exitStatus, 0) << listing.output;
  struct File {
    const char* path;
    const char* mode;
  } files[] = {
      {"./usr/bin/lark-wire", "-rwxr-xr-x"},
      {"./lib/systemd/system/lark-wire.service", "-rw-r--r--"},
      // Secrets go in there: root only (systemd reads it as root).
      {"./etc/lark-wire/lark-wire.env", "-rw-------"},
      {"./usr/share/doc/lark-wire/settings.md", "-rw-r--r--"},
      {"./usr/share/doc/lark-wire/upgrade-and-backup.md", "-rw-r--r--"},
      {"./usr/share/lark-wire/prometheus/alerts.yml", "-rw-r--r--"},
  };
  for (const File& f : files) {
    EXPECT_TRUE(RE2::PartialMatch(listing.output, absl::StrCat("(?m)^", RE2::QuoteMeta(f.mode),
                                                               R"( root/root +\d+ .* )",
                                                               RE2::QuoteMeta(f.path), "$")))
        << f.path << " " << f.mode << "\n" << listing.output;
  }
  for (absl::string_view line : absl::StrSplit(listing.output, '\n', absl::SkipEmpty())) {
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    ASSERT_GE(fields.size(), 2u) << line;
    EXPECT_EQ(fields[1], "root/root") << line;
  }

  const std::string control = readFile(*root_ + "/DEBIAN/control");
  EXPECT_TRUE(RE2::PartialMatch(control, R"((?m)^Package: lark-wire$)")) << control;
  EXPECT_TRUE(RE2::PartialMatch(control, R"((?m)^Version: \d[\w.+~-]*$)")) << control;
  std::string depends;
  ASSERT_TRUE(RE2::PartialMatch(control, R"((?m)^Depends: (.*)$)", &depends)) << control;
  EXPECT_TRUE(RE2::PartialMatch(depends, R"(\blibmariadb3\b)")) << depends;
  // Names of real packages: each is installed here, where the binary runs.
  for (absl::string_view dep : absl::StrSplit(depends, ", ")) {
    ChildResult installed =
        shell("dpkg-query -W -f='${Status}' \"$1\"", {std::string(dep)}, 30000);
    EXPECT_EQ(installed.output, "install ok installed") << dep;
  }
  EXPECT_EQ(readFile(*root_ + "/DEBIAN/conffiles"), "/etc/lark-wire/lark-wire.env\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = *root_ + "/DEBIAN/" + script;
    ChildResult syntax = shell("test -x \"$1\" && sh -n \"$1\"", {path});
    EXPECT_EQ(syntax.exitStatus, 0) << script << ": " << syntax.output;
  }
  const std::string postinst = readFile(*root_ + "/DEBIAN/postinst");
  EXPECT_NE(postinst.find("useradd --system"), std::string::npos) << postinst;
}

// The doc file is the README's settings table, and the template names only
// settings the table describes: a mistyped name in the template would be
// silently ignored by the service.
TEST_F(PackageTest, TemplateNamesOnlyDocumentedSettings) {
  const std::string settings = readFile(*root_ + "/usr/share/doc/lark-wire/settings.md");
  ASSERT_NE(settings.find("| `LARK_WIRE_MARIADB_DSN` |"), std::string::npos) << settings;
  ASSERT_EQ(settings.find("\n## "), std::string::npos) << "one section only\n" << settings;

  const std::string tmpl = readFile(*root_ + "/etc/lark-wire/lark-wire.env");
  std::set<std::string> named;
  re2::StringPiece input(tmpl);
  std::string name;
  while (RE2::FindAndConsume(&input, R"((?m)^#?((?:LARK_WIRE|TWILIO)_[A-Z_]+)=)", &name)) {
    named.insert(name);
  }
  EXPECT_GE(named.size(), 10u);
  for (const std::string& setting : named) {
    EXPECT_NE(settings.find("| `" + setting + "` |"), std::string::npos)
        << setting << " is in the template but not in the settings table";
  }
}

TEST_F(PackageTest, UnitPassesSystemdAnalyze) {
  ASSERT_TRUE(testing::programExists("systemd-analyze")) << "run scripts/setup";
  // The unpacked tree as the root systemd-analyze looks in, with the host's
  // targets and slices the unit is ordered against.
  ChildResult targets = shell(
      "cp /lib/systemd/system/*.target /lib/systemd/system/*.slice \"$1/lib/systemd/system/\"",
      {*root_});
  ASSERT_EQ(targets.exitStatus, 0) << targets.output;
  ChildResult verify = shell(
      "systemd-analyze verify --root=\"$1\" /lib/systemd/system/lark-wire.service 2>&1",
      {*root_});
  EXPECT_EQ(verify.exitStatus, 0) << verify.output;
  EXPECT_EQ(verify.output, "") << "no warning either (an unknown key is only a warning)";

  // Exposure 2.0 or less of systemd's 10: the hardening holds together.
  ChildResult security = shell(
      "systemd-analyze security --offline=true --root=\"$1\" --threshold=20 "
      "lark-wire.service 2>&1",
      {*root_});
  EXPECT_EQ(security.exitStatus, 0) << security.output;

  const std::string unit = readFile(*root_ + "/lib/systemd/system/lark-wire.service");
  for (const char* line :
       {"User=lark-wire", "EnvironmentFile=/etc/lark-wire/lark-wire.env",
        "ExecStart=/usr/bin/lark-wire", "Restart=on-failure", "KillSignal=SIGTERM",
        "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
        "PrivateDevices=yes"}) {
    EXPECT_TRUE(RE2::PartialMatch(unit, absl::StrCat("(?m)^", RE2::QuoteMeta(line), "$")))
        << line;
  }
  // A stop may take a statement's read time-out (30 s) for the requests
  // under way, a Twilio exchange (15 s) and 10 s of result writes for the
  // worker, and another exchange for the ClickHouse mirror: 70 s.
  int stopSeconds = 0;
  ASSERT_TRUE(RE2::PartialMatch(unit, R"((?m)^TimeoutStopSec=(\d+)s$)", &stopSeconds)) << unit;
  EXPECT_GE(stopSeconds, 70);
}

TEST_F(PackageTest, UnpackedBinaryServesWithTheTemplateSettings) {
  std::map<std::string, std::string> env =
      environmentFile(readFile(*root_ + "/etc/lark-wire/lark-wire.env"));
  ASSERT_TRUE(env.count("LARK_WIRE_MARIADB_DSN"));
  ASSERT_TRUE(env.count("LARK_WIRE_INTERNAL_API_TOKEN"));
  EXPECT_EQ(env["LARK_WIRE_INTERNAL_API_TOKEN"], "") << "no token ships in the package";

  // The template's database parameters on the test database's account.
  const std::string& templateDsn = env["LARK_WIRE_MARIADB_DSN"];
  ASSERT_TRUE(parseDsn(templateDsn).ok()) << templateDsn;
  const size_t params = templateDsn.find('?');
  ASSERT_NE(params, std::string::npos);
  env["LARK_WIRE_MARIADB_DSN"] =
      testing::TestDatabase::get().dsn() + templateDsn.substr(params);
  env["LARK_WIRE_INTERNAL_API_TOKEN"] = "package-test-token-0123456789abcdef0123456789";
  env["LARK_WIRE_PORT"] = "0";  // a free one, read back below

  testing::ChildProcess service({*root_ + "/usr/bin/lark-wire"}, env);
  ASSERT_TRUE(service.started());
  const int port = service.listeningPort(60000);
  ASSERT_GT(port, 0) << service.output();
  StatusOr<ClientResponse> health = HttpClient(absl::Seconds(5)).send(
      {.method = "GET", .url = absl::StrCat("http://127.0.0.1:", port, "/health")});
  ASSERT_TRUE(health.ok()) << health.status() << "\n" << service.output();
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"status\":\"ok\""), std::string::npos) << health->body;

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(70000), 0) << service.output();
}

}  // namespace
}  // namespace lw
