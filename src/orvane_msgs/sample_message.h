#pragma once
// One sample decoded into the schema message of its data type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>

#include "orvane_error/error.h"
#include "orvane_msgs/message.h"

namespace orvane_msgs {

struct SampleMessage {
  DataMessage::DataType mDataType = DataMessage::UNKNOWN;
  std::unique_ptr<google::protobuf::Message> mData;  // none is allowed
  int64_t mTimestamp = 0;                           // Unix nanoseconds

  // Serializes mData (none gives empty bytes) into a new DataMessage with the
  // shared success record; on a serializer failure no message and Code::SerializeFailed.
  std::pair<std::optional<DataMessage>, orvane_error::Error> ToDataMessage() const;

  // Decodes data by its type and takes the result; on any failure the record
  // stays exactly as it was. Success is reported as none.
  orvane_error::Error FromParts(int32_t dataType, std::string_view data, int64_t timestamp);
  orvane_error::Error FromDataMessage(const DataMessage& message);
  // Data of the envelope must hold a DataMessage; Code::ParseFailed otherwise.
  orvane_error::Error FromOrvaneMessage(const Message& message);
};

// Parses data as the schema message of dataType (IMAGE -> ImageSamples, ...,
// EXTEROCEPTION -> ExteroceptionSample). Unknown types: Code::UnknownDataType; bytes that do
// not parse: Code::ParseFailed. Success: the message and the shared success record.
std::pair<std::unique_ptr<google::protobuf::Message>, orvane_error::Error> DecodeData(int32_t dataType,
                                                                                     std::string_view data);

}  // namespace orvane_msgs
