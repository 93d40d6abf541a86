#include "orvane_security/tls_config.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "orvane_perf/log.h"
#include "orvane_security/cipher.h"
#include "orvane_security/cloud_address.h"
#include "orvane_settings/settings.h"

namespace orvane_security {
namespace {

using orvane_error::Code;
using orvane_error::Error;
using orvane_error::WrapCustom;

// Certificates and CA bundles are public and a few kilobytes; refuse anything huge.
constexpr std::streamsize kMaxPublicFileBytes = 4 << 20;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio MemoryBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string OpenSslText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no usable PEM data";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool IsPem(std::string_view text) { return text.find("-----BEGIN ") != std::string_view::npos; }

// Plain PEM stays as it is; anything else is taken as sealed and opened. An
// empty result means the text did not open (the reason is logged).
std::string Unseal(std::string text) {
  if (IsPem(text)) return text;
  std::optional<std::string> opened = GetRobotID(text);
  return opened ? std::move(*opened) : std::string();
}

Error ReadPublicFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return WrapCustom(Code::Uncoded, "cannot open " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return WrapCustom(Code::Uncoded, "cannot read " + path);
  out = buffer.str();
  if (static_cast<std::streamsize>(out.size()) > kMaxPublicFileBytes)
    return WrapCustom(Code::Uncoded, path + " is too large");
  return nullptr;
}

Error RootCaError(const std::string& why) { return WrapCustom(Code::DialFailed, "unable to load root ca: " + why); }
Error KeyPairError(const std::string& why) { return WrapCustom(Code::DialFailed, "unable to load key pair: " + why); }

}  // namespace

TlsConfig::~TlsConfig() { OPENSSL_cleanse(keyPem.data(), keyPem.size()); }

int CountPemCertificates(std::string_view pem) {
  Bio bio = MemoryBio(pem);
  if (!bio) return 0;
  int count = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free}) ++count;
  ERR_clear_error();  // the read past the last certificate leaves an error behind
  return count;
}

std::pair<std::optional<TlsConfig>, Error> LoadTlsFiles(const std::string& caFile, const std::string& certFile,
                                                        const std::string& keyFile) {
  TlsConfig config;

  if (caFile.empty()) return {std::nullopt, RootCaError("tls_ca_file is not set")};
  std::string text;
  if (Error err = ReadPublicFile(caFile, text)) return {std::nullopt, RootCaError(err->description())};
  config.caPem = Unseal(std::move(text));
  if (CountPemCertificates(config.caPem) == 0)
    return {std::nullopt, RootCaError("no certificate in " + caFile)};

  if (certFile.empty() || keyFile.empty())
    return {std::nullopt, KeyPairError("tls_cert_file and tls_key_file must both be set")};
  if (Error err = ReadPublicFile(certFile, text)) return {std::nullopt, KeyPairError(err->description())};
  config.certPem = Unseal(std::move(text));
  std::string keyText;
  if (Error err = orvane_settings::ReadSecretFile(keyFile, keyText); orvane_error::IsFailure(err))
    return {std::nullopt, KeyPairError(err->description())};
  config.keyPem = Unseal(std::move(keyText));

  Bio certBio = MemoryBio(config.certPem);
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return {std::nullopt, KeyPairError("no certificate in " + certFile + ": " + OpenSslText())};
  Bio keyBio = MemoryBio(config.keyPem);
  // No passphrase callback: an encrypted key fails rather than prompting.
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr,
             &EVP_PKEY_free);
  if (!key) return {std::nullopt, KeyPairError("no private key in " + keyFile + ": " + OpenSslText())};
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return {std::nullopt, KeyPairError("private key does not match public key")};
  }
  orvane_perf::Log("Loaded {} certificates", "CLIENTCERTs");
  return {std::move(config), nullptr};
}

std::pair<std::optional<TlsConfig>, Error> LoadTlsConfig(std::string_view host) {
  if (CloudScheme(host) == "ws") return {std::nullopt, nullptr};
  orvane_settings::Settings settings;
  if (Error err = orvane_settings::Load(settings); orvane_error::IsFailure(err))
    return {std::nullopt, RootCaError(err->description())};
  return LoadTlsFiles(settings.tlsCaFile, settings.tlsCertFile, settings.tlsKeyFile);
}

}  // namespace orvane_security
