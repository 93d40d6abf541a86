#pragma once
// The TLS client material of the cloud websocket, read from the files the
// settings name. Each file holds plain PEM or the sealed form (base64 of nonce,
// AES-256-GCM ciphertext and tag, under the cipher key of cipher.h). The private
// key is read only from an owner-only file.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_error/error.h"

namespace orvane_security {

// PEM texts, checked: the CA bundle holds at least one certificate, and the
// certificate chain matches the private key. The only roots the websocket
// trusts are those of caPem.
struct TlsConfig {
  std::string caPem;
  std::string certPem;
  std::string keyPem;

  TlsConfig() = default;
  TlsConfig(const TlsConfig&) = default;
  TlsConfig(TlsConfig&&) = default;
  TlsConfig& operator=(const TlsConfig&) = default;
  TlsConfig& operator=(TlsConfig&&) = default;
  ~TlsConfig();  // wipes the key text
};

// None as configuration when `host` is dialled without TLS (CloudScheme "ws").
// Otherwise the material, read afresh at every call; a failure is Code::DialFailed with
// "unable to load root ca: ..." or "unable to load key pair: ..." and never
// stops the process. Logs "Loaded CLIENTCERTs certificates" on success.
std::pair<std::optional<TlsConfig>, orvane_error::Error> LoadTlsConfig(std::string_view host);

// The same from given files, ignoring the scheme (tests, tools).
std::pair<std::optional<TlsConfig>, orvane_error::Error> LoadTlsFiles(const std::string& caFile,
                                                                       const std::string& certFile,
                                                                       const std::string& keyFile);

// How many certificates a PEM text holds (parsing stops at the first bad one).
int CountPemCertificates(std::string_view pem);

}  // namespace orvane_security
