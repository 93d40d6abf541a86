// Sealed credentials and TLS material as they arrive in files the library
// reads: base64 text, sealed texts (AES-256-GCM), the companion hub's
// credentials file (AES-256-CFB over base64), and PEM bundles, each of them
// also sealed. Random bytes never pass the seal's tag, so the target seals part
// of its input itself to reach what lies behind it.
//
// Input: a mode byte, then the material; for the TLS files three parts split
// at the first two occurrences of the separator "\n--8<--\n".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "orvane_security/cipher.h"
#include "orvane_security/tls_config.h"
#include "fixtures/hub/secrets_fixture.h"

namespace {

// A fixed key, so every run of an input takes the same path.
constexpr std::string_view kKey = "Fuzz0Key1Fuzz2Key3Fuzz4Key5Fuzz6";
constexpr std::string_view kSeparator = "\n--8<--\n";

const std::filesystem::path& Home() {
  static const std::filesystem::path home = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qox-fuzz-security-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / ".qox");
    ::chmod(dir.c_str(), 0700);
    ::chmod((dir / ".qox").c_str(), 0700);
    qox_test::WriteFileMode(dir / ".qox" / "cipher.key", kKey, 0600);
    qox_test::WriteFileMode(dir / ".qox" / "settings.json", R"({"credentials_key_file": "cipher.key"})", 0600);
    setenv("HOME", dir.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(Home()); });
    return dir;
  }();
  return home;
}

std::string_view Next(std::string_view& rest) {
  const size_t at = rest.find(kSeparator);
  std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + kSeparator.size());
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)Home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode % 7) {
    case 0:
      (void)orvane_security::DecodeBase64(text);
      break;
    case 1:
      (void)orvane_security::OpenSealed(text, kKey);
      break;
    case 2:
      (void)orvane_security::OpenSealed(qox_test::SealGcm(text, kKey), kKey);
      break;
    case 3:
      (void)orvane_security::DecryptCredsWithKey(text, kKey);
      break;
    case 4:
      (void)orvane_security::DecryptCredsWithKey(qox_test::CfbEncrypt(text, kKey), kKey);
      break;
    case 5:
      (void)orvane_security::CountPemCertificates(text);
      break;
    case 6: {
      // Bits 3-5 of the mode seal the CA, certificate and key files.
      std::string_view rest = text;
      const std::string_view parts[3] = {Next(rest), Next(rest), Next(rest)};
      const char* names[3] = {"ca.pem", "cert.pem", "key.pem"};
      std::string paths[3];
      for (int i = 0; i < 3; ++i) {
        const bool sealed = mode & (8 << i);
        paths[i] = (Home() / names[i]).string();
        qox_test::WriteFileMode(paths[i], sealed ? qox_test::SealGcm(parts[i], kKey) : std::string(parts[i]), 0600);
      }
      (void)orvane_security::LoadTlsFiles(paths[0], paths[1], paths[2]);
      break;
    }
  }
  return 0;
}
