#pragma once
// Site settings of the library, read from $HOME/.qox/settings.json. Every key is
// optional; a missing file means every default. Secrets (passwords, keys) are
// never written into this file: it names files that hold them, and those files
// are read only when no one but their owner can read them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_error/error.h"

namespace orvane_settings {

struct Settings {
  // Cloud signalling server (an IPv4 address) and its websocket port.
  std::string cloudAddress = "127.0.0.1";
  uint16_t cloudPort = 6000;

  // Log mail-out. Off while mailAccount is empty.
  std::string mailServer;           // host name of the SMTP server
  uint16_t mailPort = 587;          // submission port, STARTTLS
  std::string mailAccount;          // e-mail address: sender, recipient and login
  std::string mailPasswordFile;     // owner-only file holding the password
  std::string mailCaFile;           // CA bundle for the server's certificate; empty: system roots

  // IP-geolocation service, "host" or "host:port"; empty: no lookup (empty location).
  std::string geolocationHost;

  // TLS material of the cloud websocket (files, plain PEM or sealed with the
  // cipher key) and the cipher key itself: 32 ASCII characters that key the
  // hub's credentials file and any sealed TLS file.
  std::string tlsCaFile;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string credentialsKeyFile;

  // Named in the texts that send the user to the companion hub's download page.
  std::string hubDownloadUrl = "https://hub.qox.example/download";

  // Waits that tests shorten; sites leave them alone.
  std::chrono::milliseconds replyWait{10000};          // a reply on the cloud websocket
  std::chrono::milliseconds discoveryDelay{500};       // between local-network probes
  std::chrono::milliseconds discoveryTimeLimit{4000};  // one local-network search
  std::chrono::milliseconds localHttpTimeout{5000};    // hub and same-machine robot requests
  std::chrono::milliseconds connectRetryWait{5000};    // after a failed robot connect attempt
  // A remote robot session's signalling: the robot's connect reply, the
  // peer connection's own wait for the answer, the hand-over of the answer to
  // it, the disconnect reply, and the pause between reconnects of the robot's
  // cloud websocket.
  std::chrono::milliseconds connectReplyWait{30000};
  std::chrono::milliseconds answerWait{10000};
  std::chrono::milliseconds answerHandoverWait{5000};
  std::chrono::milliseconds disconnectReplyWait{10000};
  std::chrono::milliseconds reconnectInterval{5000};

  // Addresses ICE may gather candidates on; empty: the stack's own choice.
  std::vector<std::string> iceLocalAddresses;
};

// HOME/.qox/settings.json
std::string SettingsPath();

// Reads the settings file. A missing file gives the defaults; unknown keys are
// ignored; a file that does not parse, or a key of the wrong JSON kind, is an error
// (a failure with Code::Uncoded: the caller wraps it with its own code) and leaves `out`
// untouched. Relative file names are taken from HOME/.qox.
orvane_error::Error Load(Settings& out);

// Reads a secret from a file that only its owner may read (no group or other
// permission bits) and that is a regular file. Trailing line feeds are dropped.
// Never logs the content; failures are Code::Uncoded like Load's.
orvane_error::Error ReadSecretFile(const std::string& path, std::string& out);

}  // namespace orvane_settings
