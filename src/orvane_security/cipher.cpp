/*
 * Reads the cipher key from the file that the settings name and opens two kinds of encrypted data
 * with OpenSSL. Sealed text is base64-decoded first and then opened with AES-256-GCM; credentials
 * go the other way, through AES-256-CFB first and base64 after. GetRobotID and DecryptCreds fetch
 * the key with GetRobotDescription and pass it to OpenSealed and DecryptCredsWithKey, which also
 * accept a key from the caller. The sealed path logs a failure and returns none, while the
 * credentials path returns an error.
 */
#include "orvane_security/cipher.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "orvane_perf/log.h"
#include "orvane_settings/settings.h"

namespace orvane_security {
namespace {

using orvane_error::Code;
using orvane_error::Error;
using orvane_error::WrapCustom;
using orvane_perf::Log;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)>;

// OpenSSL wants unsigned bytes. The pointer still leads into the caller's memory, and the length
// must be passed separately.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Null when the length fits. OpenSSL takes the key as a bare pointer and reads 32 bytes from it,
// so a shorter key has to be stopped before it gets there.
Error KeyError(std::string_view key) {
  if (key.size() != kCipherKeyBytes)
    return WrapCustom(Code::Uncoded, fmt::format("crypto/aes: invalid key size {}", key.size()));
  return nullptr;
}

}  // namespace

std::pair<std::string, Error> GetRobotDescription() {
  orvane_settings::Settings settings;
  if (Error err = orvane_settings::Load(settings); orvane_error::IsFailure(err)) return {"", err};
  if (settings.credentialsKeyFile.empty())
    return {"", WrapCustom(Code::Uncoded, "no cipher key: credentials_key_file is not set")};
  std::string key;
  if (Error err = orvane_settings::ReadSecretFile(settings.credentialsKeyFile, key); orvane_error::IsFailure(err))
    return {"", err};
  if (key.size() != kCipherKeyBytes)
    return {"", WrapCustom(Code::Uncoded, fmt::format("the cipher key in {} must be {} characters, not {}",
                                                      settings.credentialsKeyFile, kCipherKeyBytes, key.size()))};
  // The unsigned type matters: where char is signed, a byte above 0x7f would be negative and pass
  // the test.
  for (unsigned char c : key) {
    if (c > 0x7f)
      return {"", WrapCustom(Code::Uncoded, "the cipher key in " + settings.credentialsKeyFile + " must be ASCII")};
  }
  return {std::move(key), nullptr};
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Standard base64 with padding, lines allowed. OpenSSL's decoder alone is
  // laxer: it skips blanks, takes a text whose length is not a multiple of
  // four, and stops without complaint at a '-', so a text deciphered with the
  // wrong key that happens to start with one would read as empty.
  size_t significant = 0;
  // Once a '=' has been seen, only more '=' or line breaks may follow: "aG=k" fails at the 'k'.
  size_t padding = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r') continue;
    ++significant;
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet || padding > 0) return std::nullopt;
  }
  // "aGk" fails with three characters and "a===" with three padding signs. Empty text passes with
  // zero of both and decodes to an empty string.
  if (significant % 4 != 0 || padding > 2) return std::nullopt;

  EncodeCtx ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
  if (!ctx) return std::nullopt;
  // Three output bytes per four input characters, plus the decoder's own slack.
  std::string out(text.size() / 4 * 3 + 80, '\0');
  int total = 0;
  EVP_DecodeInit(ctx.get());
  // EVP_DecodeUpdate takes an int length; feed large texts in pieces.
  constexpr size_t kChunk = 1 << 20;
  // Line breaks can make a piece end inside a group of four; the context keeps the leftover
  // characters for the next call, so one context must serve all pieces.
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const std::string_view piece = text.substr(at, kChunk);
    int n = 0;
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &n, Bytes(piece),
                         static_cast<int>(piece.size())) < 0)
      return std::nullopt;
    total += n;
  }
  int n = 0;
  if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &n) < 0) return std::nullopt;
  total += n;
  // The buffer was an upper bound: "aGk=" reserves 4 / 4 * 3 + 80 = 83 bytes and keeps 2.
  out.resize(static_cast<size_t>(total));
  return out;
}

std::optional<std::string> OpenSealed(std::string_view sealed, std::string_view key) {
  std::optional<std::string> raw = DecodeBase64(sealed);
  if (!raw) {
    Log("sealed material is not base64");
    return std::nullopt;
  }
  if (Error err = KeyError(key)) {
    Log("{}", err->description());
    return std::nullopt;
  }
  // Nonce and tag take 12 + 16 = 28 bytes. With fewer, the unsigned subtraction for the body
  // length below would wrap; exactly 28 leaves an empty body.
  if (raw->size() < kSealNonceBytes + kSealTagBytes) {
    Log("cipher: message authentication failed");
    return std::nullopt;
  }
  // The views below point into raw, which must stay alive and unchanged until decryption ends.
  const std::string_view all(*raw);
  const std::string_view nonce = all.substr(0, kSealNonceBytes);
  const std::string_view body = all.substr(kSealNonceBytes, all.size() - kSealNonceBytes - kSealTagBytes);
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(all.substr(all.size() - kSealTagBytes));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(body.size(), '\0');
  int n = 0, tail = 0;
  // The order is fixed: choose the cipher, set the nonce length, give key and nonce, decrypt, set
  // the tag, finish. The tag is compared only in EVP_DecryptFinal_ex, and the chain stops at the
  // first step that fails.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, Bytes(body),
                        static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  // On a tag mismatch plain already holds deciphered bytes, which must not be returned.
  if (!ok) {
    Log("cipher: message authentication failed");
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(n + tail));
  return plain;
}

std::optional<std::string> GetRobotID(std::string_view sealed) {
  // A key that cannot be read is logged here, and the caller gets the same empty result as for
  // text that does not open.
  auto [key, err] = GetRobotDescription();
  if (orvane_error::IsFailure(err)) {
    Log("{}", err->description());
    return std::nullopt;
  }
  return OpenSealed(sealed, key);
}

std::pair<std::string, Error> DecryptCreds(std::string_view data) {
  auto [key, err] = GetRobotDescription();
  // Wrapping replaces the Uncoded code but keeps the message, so the caller still learns what is
  // wrong with the key file.
  if (orvane_error::IsFailure(err)) return {"", orvane_error::WrapError(Code::DecipherFailed, err)};
  return DecryptCredsWithKey(data, key);
}

std::pair<std::string, Error> DecryptCredsWithKey(std::string_view data, std::string_view key) {
  if (Error err = KeyError(key)) return {"", orvane_error::WrapError(Code::DecipherFailed, err)};
  // Exactly 16 bytes are accepted: the body is then empty and the result is an empty text without
  // error.
  if (data.size() < kCredentialsIvBytes) return {"", WrapCustom(Code::DecipherFailed, "Ciphertext too short")};
  const std::string_view iv = data.substr(0, kCredentialsIvBytes);
  const std::string_view body = data.substr(kCredentialsIvBytes);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string text(body.size(), '\0');
  int n = 0;
  // CFB with 128-bit feedback is a stream mode: the output is as long as the input.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, Bytes(key), Bytes(iv)) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(text.data()), &n, Bytes(body),
                                    static_cast<int>(body.size())) == 1;
  if (!ok) return {"", WrapCustom(Code::DecipherFailed, "cipher: AES-256-CFB is not available")};
  text.resize(static_cast<size_t>(n));

  // CFB has no tag, so a wrong key deciphers without complaint into noise; it shows only when that
  // noise fails to decode here.
  std::optional<std::string> plain = DecodeBase64(text);
  if (!plain) return {"", WrapCustom(Code::DecipherFailed, "illegal base64 data in the deciphered credentials")};
  return {std::move(*plain), nullptr};
}

}  // namespace orvane_security
