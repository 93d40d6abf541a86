/*
 * Builds the envelopes that sessions send and gives the log texts for them. Both constructors end
 * in one helper, which fills in the addressing fields, payload, current time and core version, so
 * a message built from a sample and one built from raw bytes differ only in where the payload
 * comes from. The sample path can fail while serializing; the raw path cannot. Nothing here keeps
 * state of its own, but the version stamp is read anew for each message.
 */
#include "orvane_msgs/message.h"

#include "orvane_perf/timestamp.h"

#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "orvane_msgs/version.h"

using orvane_error::Code;

namespace orvane_msgs {
namespace {

// Leaves the action state and success flag unset, so they read as 0 and false: a fresh message
// already counts as a request. The payload is taken by value and moved on, so callers must pass it
// with std::move to avoid a copy.
Message Stamped(std::string_view senderID, std::string_view receiverID,
                orvane_common::ClientTypeEnum clientType, uint32_t action, std::string data) {
  Message m;
  m.set_senderid(std::string(senderID));
  m.set_receiverid(std::string(receiverID));
  m.set_clienttype(clientType);
  m.set_action(action);
  m.set_data(std::move(data));
  m.set_timestamp(orvane_perf::GetTimestamp());
  m.set_coreversion(BuildCoreVersion());
  return m;
}

}  // namespace

// The texts are string literals, so the returned view stays valid for the life of the program.
std::optional<std::string_view> SignalActionText(uint32_t action) {
  switch (action) {
    case SignalAction::RegisterRobot: return "Register Robot Action Received";
    case SignalAction::RegisterUser: return "Register User Action Received";
    case SignalAction::LoginRobot: return "Login robot Action Received";
    case SignalAction::LoginUser: return "Login User Action Received";
    case SignalAction::CheckUser: return "Check User Action Received";
    case SignalAction::GetICE: return "Get ICE Action Received";
    case SignalAction::Update: return "Update Action Received";
    case SignalAction::GetRobots: return "Get Robots Action Received";
    case SignalAction::Connect: return "Connect Action";
    case SignalAction::OpenModality: return "Open Modality Action Received";
    case SignalAction::SetModality: return "Set Modality Action Received";
    case SignalAction::GetModality: return "Get Modality Action Received";
    case SignalAction::CloseModality: return "Close Modality Action Received";
    case SignalAction::Disconnect: return "Disconnect Action Received";
    case SignalAction::Quit: return "Quit Action Received";
    case SignalAction::StartPTY: return "Start PTY Action Received";
    case SignalAction::PTYCommand: return "PTY Command Action Received";
    case SignalAction::ClosePTY: return "Close PTY Action Received";
    case SignalAction::TimeSync: return "Time Sync Action Received";
    // Reached by 20 (ICECandidate) as well as by 0, 21 and above; the argument is a plain number,
    // so unlisted values are normal input here.
    default: return std::nullopt;
  }
}

std::pair<std::optional<Message>, orvane_error::Error> NewMessage(
    std::string_view senderID, std::string_view receiverID, orvane_common::ClientTypeEnum clientType,
    uint32_t action, const DataMessage& sample) {
  // protobuf refuses messages of 2 GiB or more; say so instead of its bare "false".
  const size_t size = sample.ByteSizeLong();
  // The limit itself still passes: 2147483647 bytes are accepted, 2147483648 are refused with the
  // type name and size in the text.
  if (size > static_cast<size_t>(INT_MAX))
    return {std::nullopt, orvane_error::WrapCustom(Code::SerializeFailed,
                                                   fmt::format("cannot serialize {}: {} bytes exceed the 2 GiB limit",
                                                               sample.GetTypeName(), size))};
  std::string data;
  if (!sample.SerializeToString(&data))
    return {std::nullopt,
            orvane_error::WrapCustom(Code::SerializeFailed, fmt::format("cannot serialize {}", sample.GetTypeName()))};
  // Success is a null error here, not the shared success record that DecodeData returns.
  return {Stamped(senderID, receiverID, clientType, action, std::move(data)), nullptr};
}

Message NewBytesMessage(std::string_view senderID, std::string_view receiverID,
                        orvane_common::ClientTypeEnum clientType, uint32_t action, std::string data) {
  return Stamped(senderID, receiverID, clientType, action, std::move(data));
}

// Needed when a message that was a reply is sent again; payload, ids and timestamp stay as they
// are.
void CreateRequest(Message& message) {
  message.set_actionstate(ActionState::Request);
  message.set_success(false);
}

std::string ToString(const Message& message) {
  return fmt::format("{} action from client {}:{} at {}", message.action(), message.clienttype(),
                     message.senderid(), message.timestamp());
}

}  // namespace orvane_msgs
