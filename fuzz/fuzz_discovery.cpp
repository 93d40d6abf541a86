// Local-network discovery answers: any host on the network can send a datagram
// to the search's group and port. The first byte picks the sender's address as
// the listener reports it; the rest is the datagram.
#include <cstdint>
#include <string>

#include "orvane/robot_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kSenders[] = {"192.168.1.20", "10.0.0.7", "fe80::1%eth0", "::1"};
  orvane_transport::LocalDiscovered answer;
  answer.Address = kSenders[data[0] % 4];
  answer.Payload.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto robot = orvane::RobotFromAnswer(answer)) {
    // The record goes on to the host inside a robot list.
    if (robot->robot_state().ip() != answer.Address) __builtin_trap();
    (void)robot->ByteSizeLong();
  }
  return 0;
}
