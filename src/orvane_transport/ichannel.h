#pragma once
// A robot session's supervisor channel: the cloud websocket of a remote robot
// or the TCP connection of a local one.

#include <cstdint>
#include <string>

#include "orvane_error/error.h"
#include "orvane_msgs/message.h"

namespace orvane_transport {

using orvane_error::Error;
using orvane_msgs::Message;

class IChannel {
 public:
  virtual ~IChannel() = default;

  virtual Error CloseChannel() = 0;
  virtual bool IsConnected() = 0;
  virtual Error OpenChannel(uint16_t port, const std::string& host) = 0;
  // Fills `message` with the next message. Timeout in seconds, cut to whole
  // seconds; 0 or less waits without limit.
  virtual Error ReadMessage(Message& message, double timeout) = 0;
  virtual Error SendMessage(const Message& message) = 0;
};

}  // namespace orvane_transport
