#pragma once
// The library's cipher key and what it opens: sealed material (AES-256-GCM,
// base64) and the companion hub's credentials file (AES-256-CFB over base64).
//
// The key is never built into the library: it is read at each use from the
// owner-only file named by the credentials_key_file setting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_error/error.h"

namespace orvane_security {

// AES-256 wants exactly this many key bytes.
inline constexpr size_t kCipherKeyBytes = 32;
// Sealed text: nonce, then ciphertext with the tag at its end.
inline constexpr size_t kSealNonceBytes = 12;
inline constexpr size_t kSealTagBytes = 16;
// Credentials file: initialisation vector, then the CFB ciphertext.
inline constexpr size_t kCredentialsIvBytes = 16;

// The 32-character cipher key from the key file. A failure (no file set, file
// not owner-only, wrong length or a non-ASCII byte) has Code::Uncoded and never holds
// any of the key.
std::pair<std::string, orvane_error::Error> GetRobotDescription();

// Standard base64 with padding; line breaks are skipped. None when the text is
// not base64.
std::optional<std::string> DecodeBase64(std::string_view text);

// Opens one sealed base64 text with the given key: none (after logging why)
// when the text is not base64 or does not open.
std::optional<std::string> OpenSealed(std::string_view sealed, std::string_view key);

// Opens one sealed text with the cipher key of the settings.
std::optional<std::string> GetRobotID(std::string_view sealed);

// Deciphers the bytes of a credentials file: the base64-decoded plaintext.
// Failures are Code::DecipherFailed: the key is unusable, "Ciphertext too short", or the
// deciphered text is not base64.
std::pair<std::string, orvane_error::Error> DecryptCreds(std::string_view data);
// The same with a given key (tests, tools).
std::pair<std::string, orvane_error::Error> DecryptCredsWithKey(std::string_view data, std::string_view key);

}  // namespace orvane_security
