#pragma once
// The signalling record and its vocabulary: action states, action numbers and
// the constructors every session uses to build what it sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_common/client_type.h"
#include "orvane_error/error.h"
#include "qox_messages.pb.h"
#include "qox_structs.pb.h"

namespace orvane_msgs {

// The envelope itself, not a copy of it: a Message serializes and parses as an
// OrvaneMessage with no conversion.
using Message = qox::message::OrvaneMessage;
using DataMessage = qox::structs::DataMessage;

// Message.ActionState. Parts (3, 4) only travel on data channels.
struct ActionState {
  enum Value : uint32_t {
    Request = 0,
    Reply = 1,
    Part = 3,
    LastPart = 4,
  };
};

// Message.Action. Plain numbers, since peers may send any value.
struct SignalAction {
  enum Value : uint32_t {
    RegisterRobot = 1,
    RegisterUser = 2,
    LoginRobot = 3,
    LoginUser = 4,
    CheckUser = 5,
    GetICE = 6,
    Update = 7,
    GetRobots = 8,
    Connect = 9,
    OpenModality = 10,
    SetModality = 11,
    GetModality = 12,
    CloseModality = 13,
    Disconnect = 14,
    Quit = 15,
    StartPTY = 16,
    PTYCommand = 17,
    ClosePTY = 18,
    TimeSync = 19,
    ICECandidate = 20,
  };
};

// The line logged when a message with this action arrives on a robot's
// signalling connection; none for ICECandidate and for numbers outside 1..20.
std::optional<std::string_view> SignalActionText(uint32_t action);

// Serializes the sample into Data and stamps the current time and core
// version. On a serializer failure: no message, Code::SerializeFailed.
std::pair<std::optional<Message>, orvane_error::Error> NewMessage(
    std::string_view senderID, std::string_view receiverID, orvane_common::ClientTypeEnum clientType,
    uint32_t action, const DataMessage& sample);

// The same record with the given payload, moved in rather than copied (image
// frames run to megabytes). Never fails.
Message NewBytesMessage(std::string_view senderID, std::string_view receiverID,
                        orvane_common::ClientTypeEnum clientType, uint32_t action, std::string data);

// Marks the message as a request: ActionState 0, Success false.
void CreateRequest(Message& message);

// "<Action> action from client <ClientType>:<SenderID> at <Timestamp>".
std::string ToString(const Message& message);

}  // namespace orvane_msgs
