#pragma once
// Where the cloud signalling server is and whether its websocket uses TLS.
//
// The address is the cloud_address setting, unless the override file
// HOME/.qox/robot/cloud_ip names another IPv4 address while the local date lies
// in January to November 2022. Only an accepted override address is ever
// dialled without TLS; the configured address always uses TLS.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane_security {

// Dotted IPv4 check as the override file is read: at least four parts split at
// ".", each a decimal integer 0..255 with an optional sign; extra parts and
// leading zeros are accepted.
bool IsIPV4(std::string_view text);

// The cloud server's address. Reads the clock (orvane_perf::GetTimestamp, which
// tests replace), the settings and the override file afresh at every call; may
// record the override address as one to dial without TLS. Never fails. Any thread.
std::string GetTarvenoxIP();

// The cloud server's websocket port: the cloud_port setting. Settings that
// cannot be read give the built-in port, as they give GetTarvenoxIP the built-in
// address, so every cloud dial goes to one endpoint whoever makes it; a dial
// that needs the unreadable settings (its TLS material) then fails as a dial
// (Code::DialFailed). Reads the settings afresh at every call. Never fails. Any thread.
uint16_t CloudPort();

// "ws" for an override address that GetTarvenoxIP has accepted in this process
// (and that is not the configured address), otherwise "wss".
std::string CloudScheme(std::string_view host);

// Forgets the accepted override address (tests only).
void ResetCloudSchemeForTesting();

}  // namespace orvane_security
