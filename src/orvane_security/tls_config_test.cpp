#include "orvane_security/tls_config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "orvane_security/cloud_address.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/test_ca.h"
#include "fixtures/hub/secrets_fixture.h"

namespace orvane_security {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One CA for the suite: key generation is the slow part.
    dir_ = fs::temp_directory_path() / ("qox-tls-" + std::to_string(::getpid()));
    ASSERT_TRUE(qox_test::MakeTestCa(dir_));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override { fs::create_directories(home_.path() / ".qox"); }

  static void ExpectFailure(const std::pair<std::optional<TlsConfig>, orvane_error::Error>& result,
                            const std::string& prefix, const std::string& part) {
    EXPECT_FALSE(result.first.has_value());
    ASSERT_TRUE(orvane_error::IsFailure(result.second));
    EXPECT_EQ(result.second->code(), 27);
    const std::string& text = result.second->description();
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }

  static inline fs::path dir_;
  qox_test::ScopedHome home_;
};

TEST_F(TlsConfigTest, PlainPemFromTheSettings) {
  std::ofstream(home_.path() / ".qox/settings.json")
      << "{\"tls_ca_file\": \"" << (dir_ / "ca.pem").string() << "\", \"tls_cert_file\": \""
      << (dir_ / "client.pem").string() << "\", \"tls_key_file\": \"" << (dir_ / "client.key").string() << "\"}";
  auto [config, err] = LoadTlsConfig("127.0.0.1");
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->caPem, Read(dir_ / "ca.pem"));
  EXPECT_EQ(config->certPem, Read(dir_ / "client.pem"));
  EXPECT_EQ(CountPemCertificates(config->caPem + config->certPem), 2);
}

TEST_F(TlsConfigTest, SealedFilesOpenWithTheCipherKey) {
  const std::string key = qox_test::NewCipherKey();
  const fs::path q = home_.path() / ".qox";
  qox_test::WriteFileMode(q / "cipher.key", key, 0600);
  qox_test::WriteFileMode(q / "ca.sealed", qox_test::SealGcm(Read(dir_ / "ca.pem"), key), 0644);
  qox_test::WriteFileMode(q / "client.sealed", qox_test::SealGcm(Read(dir_ / "client.pem"), key), 0644);
  qox_test::WriteFileMode(q / "key.sealed", qox_test::SealGcm(Read(dir_ / "client.key"), key), 0600);
  std::ofstream(q / "settings.json") << R"({"credentials_key_file": "cipher.key", "tls_ca_file": "ca.sealed",
      "tls_cert_file": "client.sealed", "tls_key_file": "key.sealed"})";
  auto [config, err] = LoadTlsConfig("127.0.0.1");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(config->keyPem, Read(dir_ / "client.key"));

  // Sealed with another key: the bundle does not open, so no root is loaded.
  qox_test::WriteFileMode(q / "ca.sealed", qox_test::SealGcm(Read(dir_ / "ca.pem"), qox_test::NewCipherKey()), 0644);
  ExpectFailure(LoadTlsConfig("127.0.0.1"), "unable to load root ca", "no certificate");
}

TEST_F(TlsConfigTest, BadMaterialIsAnErrorNotAnAbort) {
  const fs::path empty = home_.path() / "empty.pem";
  qox_test::WriteFileMode(empty, "", 0644);
  const fs::path looseKey = home_.path() / "loose.key";
  qox_test::WriteFileMode(looseKey, Read(dir_ / "client.key"), 0644);

  ExpectFailure(LoadTlsFiles("", "", ""), "unable to load root ca", "tls_ca_file is not set");
  ExpectFailure(LoadTlsFiles(empty, dir_ / "client.pem", dir_ / "client.key"), "unable to load root ca",
                "no certificate");
  ExpectFailure(LoadTlsFiles(dir_ / "missing.pem", dir_ / "client.pem", dir_ / "client.key"),
                "unable to load root ca", "cannot open");
  ExpectFailure(LoadTlsFiles(dir_ / "ca.pem", dir_ / "client.pem", dir_ / "server.key"), "unable to load key pair",
                "does not match");
  ExpectFailure(LoadTlsFiles(dir_ / "ca.pem", dir_ / "client.pem", looseKey), "unable to load key pair",
                "chmod 600");
  ExpectFailure(LoadTlsFiles(dir_ / "ca.pem", empty, dir_ / "client.key"), "unable to load key pair",
                "no certificate");
  ExpectFailure(LoadTlsFiles(dir_ / "ca.pem", dir_ / "client.pem", ""), "unable to load key pair", "must both be set");
  // Nothing configured at all.
  ExpectFailure(LoadTlsConfig("127.0.0.1"), "unable to load root ca", "tls_ca_file is not set");
}

}  // namespace
}  // namespace orvane_security
