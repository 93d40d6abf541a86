/*
 * Checks base64 decoding, both decryptions and the lookup of the key file, with keys and
 * ciphertexts made by fixture helpers. The plain tests pass the key in directly and need no
 * settings. KeyFileTest writes a key file and a settings file under a scoped home and then calls
 * the functions that find the key themselves. Failures are checked by code and message, and a
 * message must not show the key.
 */
#include "orvane_security/cipher.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/common/scoped_home.h"
#include "fixtures/hub/secrets_fixture.h"

namespace orvane_security {
namespace {

namespace fs = std::filesystem;

TEST(DecodeBase64, PaddingAndAlphabet) {
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("aGk="), "hi");
  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGVs\nbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGk"), std::nullopt);   // padding is required
  EXPECT_EQ(DecodeBase64("a$k="), std::nullopt);  // outside the alphabet
  // OpenSSL's own decoder stops quietly at '-' and skips blanks.
  EXPECT_EQ(DecodeBase64("-GVsbG8="), std::nullopt);
  EXPECT_EQ(DecodeBase64("aGVs-G8="), std::nullopt);
  // With the blank this is eight characters, so the length rule alone would let it through; the
  // alphabet check refuses it.
  EXPECT_EQ(DecodeBase64("aGVs bG8"), std::nullopt);
  EXPECT_EQ(DecodeBase64("aG=k"), std::nullopt);  // data after padding
  EXPECT_EQ(DecodeBase64("a==="), std::nullopt);
}

TEST(DecryptCreds, ShortAndEmptyCiphertexts) {
  const std::string key = qox_test::NewCipherKey();
  // One byte short of the 16-byte initialisation vector.
  auto [none, shortErr] = DecryptCredsWithKey(std::string(15, 'x'), key);
  ASSERT_TRUE(orvane_error::IsFailure(shortErr));
  EXPECT_EQ(shortErr->code(), 61);
  EXPECT_EQ(shortErr->description(), "Ciphertext too short");

  // Just the initialisation vector: nothing is left to decipher, which counts as success.
  auto [empty, err] = DecryptCredsWithKey(std::string(16, 'x'), key);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(empty, "");
}

TEST(DecryptCreds, RoundTripAndWrongKey) {
  const std::string key = qox_test::NewCipherKey();
  const std::string plain = "ann@example.test\npa55\n1700000000";
  const std::string file = qox_test::CredentialsFileBytes(plain, key);

  auto [text, err] = DecryptCredsWithKey(file, key);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(text, plain);

  // The wrong key is noticed only because the deciphered noise is not base64.
  auto [garbage, wrong] = DecryptCredsWithKey(file, qox_test::NewCipherKey());
  ASSERT_TRUE(orvane_error::IsFailure(wrong));
  EXPECT_EQ(wrong->code(), 61);
  EXPECT_EQ(garbage, "");

  // Five bytes, turned down before any decryption.
  auto [nothing, badKey] = DecryptCredsWithKey(file, "short");
  ASSERT_TRUE(orvane_error::IsFailure(badKey));
  EXPECT_EQ(badKey->code(), 61);
  EXPECT_EQ(badKey->description(), "crypto/aes: invalid key size 5");
}

class KeyFileTest : public ::testing::Test {
 protected:
  // An ofstream does not create folders, so this one must exist before the files are written.
  void SetUp() override { fs::create_directories(home_.path() / ".qox"); }
  void UseKeyFile(const std::string& key, mode_t mode) {
    // The line feed is not part of the key: the tests expect the key back without it, and 31
    // characters plus a line feed must still fail as too short.
    qox_test::WriteFileMode(home_.path() / ".qox/cipher.key", key + "\n", mode);
    // The stream is a temporary that closes at the end of the statement, so the settings are on
    // disk before they are read.
    std::ofstream(home_.path() / ".qox/settings.json") << R"({"credentials_key_file": "cipher.key"})";
  }
  qox_test::ScopedHome home_;
};

TEST_F(KeyFileTest, KeyComesFromAnOwnerOnlyFile) {
  const std::string key = qox_test::NewCipherKey();
  UseKeyFile(key, 0600);
  auto [got, err] = GetRobotDescription();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(got, key);

  const std::string file = qox_test::CredentialsFileBytes("a\nb\n0", key);
  auto [text, decryptErr] = DecryptCreds(file);
  EXPECT_EQ(decryptErr, nullptr);
  EXPECT_EQ(text, "a\nb\n0");
}

TEST_F(KeyFileTest, UnusableKeysAreCode61WithoutTheKey) {
  const std::string key = qox_test::NewCipherKey();
  const std::string file = qox_test::CredentialsFileBytes("a\nb\n0", key);
  struct Case {
    std::string content;
    mode_t mode;
    const char* part;
  } cases[] = {
      {key, 0644, "chmod 600"},
      {key.substr(0, 31), 0600, "must be 32 characters"},
      {key + "x", 0600, "must be 32 characters"},
      {std::string(30, 'a') + "\xc3\xa9", 0600, "must be ASCII"},
  };
  // Each row breaks one rule only. The first has a good key but a file that others may read; the
  // last has 30 letters and a two-byte character, 32 bytes in all, so it passes the length check
  // and reaches the ASCII check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    UseKeyFile(c.content, c.mode);
    auto [text, err] = DecryptCreds(file);
    ASSERT_TRUE(orvane_error::IsFailure(err));
    EXPECT_EQ(err->code(), 61);
    EXPECT_NE(err->description().find(c.part), std::string::npos) << err->description();
    // Looking for the first eight characters also catches a message that quotes only part of the
    // key.
    EXPECT_EQ(err->description().find(key.substr(0, 8)), std::string::npos);
  }
  // With no settings file there is no key file name either, and the code must still be 61.
  fs::remove(home_.path() / ".qox/settings.json");
  auto [text, unset] = DecryptCreds(file);
  ASSERT_TRUE(orvane_error::IsFailure(unset));
  EXPECT_EQ(unset->code(), 61);
}

TEST(OpenSealed, OpensOnlyWithTheKeyAndIntactText) {
  const std::string key = qox_test::NewCipherKey();
  const std::string sealed = qox_test::SealGcm("-----BEGIN CERTIFICATE-----\nabc\n", key);
  EXPECT_EQ(OpenSealed(sealed, key), "-----BEGIN CERTIFICATE-----\nabc\n");
  EXPECT_EQ(OpenSealed(sealed, qox_test::NewCipherKey()), std::nullopt);

  std::string raw = *DecodeBase64(sealed);
  // The text is 32 bytes, so raw has 60 and byte 30 lies within the ciphertext. One changed bit is
  // enough for the tag to mismatch.
  raw[raw.size() / 2] ^= 1;
  EXPECT_EQ(OpenSealed(qox_test::Base64(raw), key), std::nullopt);
  EXPECT_EQ(OpenSealed("not base64!", key), std::nullopt);
  // Valid base64, but its four bytes cannot hold the 28 of nonce and tag.
  EXPECT_EQ(OpenSealed(qox_test::Base64("tiny"), key), std::nullopt);
}

}  // namespace
}  // namespace orvane_security
