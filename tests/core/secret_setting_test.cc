// Secret settings read from NAME or from the file NAME_FILE names; both
// set, or an unreadable file, is an error that names the setting.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/config.h"
#include "gtest/gtest.h"

namespace lw {
namespace {

constexpr char kName[] = "LARK_WIRE_TEST_SECRET";
constexpr char kFileName[] = "LARK_WIRE_TEST_SECRET_FILE";

class SecretSettingTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a variable left set would reach later tests.
  // Removing a file that was never written merely fails, and the result is ignored.
  void TearDown() override {
    unsetenv(kName);
    unsetenv(kFileName);
    std::remove(path_.c_str());
  }
  std::string writeFile(const std::string& contents) {
    // The temporary stream closes at the end of this statement, so the contents are on disk before
    // the path is returned.
    std::ofstream(path_, std::ios::binary) << contents;
    return path_;
  }
  const std::string path_ = "/tmp/lark-wire-secret-setting-test";
};

TEST_F(SecretSettingTest, ReadsTheVariableOrTheFile) {
  setenv(kName, "from-env", 1);
  EXPECT_EQ(*secretSetting(kName), "from-env");
  unsetenv(kName);
  // The file ends in a line break but the expected value does not: the reader strips it.
  setenv(kFileName, writeFile("from-file\n").c_str(), 1);
  EXPECT_EQ(*secretSetting(kName), "from-file");
}

TEST_F(SecretSettingTest, BothSetOrAnUnreadableFileIsAnErrorNamingTheSetting) {
  setenv(kName, "from-env", 1);
  setenv(kFileName, writeFile("from-file").c_str(), 1);
  StatusOr<std::string> both = secretSetting(kName);
  ASSERT_FALSE(both.ok());
  EXPECT_NE(errorText(both.status()).find(kFileName), std::string::npos);
  // Both values start with "from-", so one search shows that neither secret leaks into the
  // message.
  EXPECT_EQ(errorText(both.status()).find("from-"), std::string::npos);
  unsetenv(kName);
  setenv(kFileName, "/nonexistent/lark-wire-secret", 1);
  StatusOr<std::string> missing = secretSetting(kName);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(errorText(missing.status()).find(kFileName), std::string::npos);
}

TEST_F(SecretSettingTest, LoadConfigCollectsTheErrors) {
  setenv("TWILIO_AUTH_TOKEN_SECONDARY", "x", 1);
  setenv("TWILIO_AUTH_TOKEN_SECONDARY_FILE", writeFile("y").c_str(), 1);
  ConfigLoad load = loadConfigChecked();
  // Cleared before the assertions, since a failing ASSERT returns at once and TearDown does not
  // know these names.
  unsetenv("TWILIO_AUTH_TOKEN_SECONDARY");
  unsetenv("TWILIO_AUTH_TOKEN_SECONDARY_FILE");
  ASSERT_EQ(load.errors.size(), 1u);
  EXPECT_NE(load.errors[0].find("TWILIO_AUTH_TOKEN_SECONDARY"), std::string::npos);
  // The secret is the single letter x, so the message may not contain a lowercase x anywhere.
  EXPECT_EQ(load.errors[0].find("x"), std::string::npos) << "a secret value in an error";
}

}  // namespace
}  // namespace lw
