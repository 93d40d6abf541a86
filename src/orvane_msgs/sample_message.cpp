/*
 * Converts samples between their decoded form and the bytes that travel. An envelope is unwrapped
 * in two parses: its payload gives a DataMessage, whose type number then selects the schema
 * message for the inner bytes. The three loading methods form a chain ending in FromParts, the
 * only one that changes the record, and it does so after decoding has succeeded. Going the other
 * way, ToDataMessage serializes the payload and leaves the record untouched.
 */
#include "orvane_msgs/sample_message.h"

#include <climits>

#include <fmt/format.h>

#include "qox_data.pb.h"

using orvane_error::Code;

namespace orvane_msgs {
namespace {

// The one table from type number to schema message; a type added to the schema stays unsupported
// until it has a case here. Null marks an unknown type, which DecodeData turns into an error.
std::unique_ptr<google::protobuf::Message> NewOfType(int32_t dataType) {
  switch (dataType) {
    case DataMessage::IMAGE: return std::make_unique<qox::data::ImageSamples>();
    case DataMessage::AUDIO: return std::make_unique<qox::data::AudioSamples>();
    case DataMessage::STRING: return std::make_unique<qox::data::StringSample>();
    case DataMessage::FLOAT32ARR: return std::make_unique<qox::data::Float32Array>();
    case DataMessage::INT64ARR: return std::make_unique<qox::data::Int64Array>();
    case DataMessage::COMMAND: return std::make_unique<qox::structs::Command>();
    case DataMessage::MOTOR: return std::make_unique<qox::data::MotorSample>();
    case DataMessage::BLOB: return std::make_unique<qox::data::BlobSample>();
    case DataMessage::PROPRIOCEPTION: return std::make_unique<qox::data::ProprioceptionSample>();
    case DataMessage::TACTILE: return std::make_unique<qox::data::TactileSamples>();
    case DataMessage::INTEROCEPTION: return std::make_unique<qox::data::InteroceptionSample>();
    case DataMessage::EXTEROCEPTION: return std::make_unique<qox::data::ExteroceptionSample>();
    default: return nullptr;
  }
}

// protobuf reports a failed parse as a bare false; this is its text here.
std::string ParseFailure(const google::protobuf::Message& m) {
  return fmt::format("cannot parse {}: invalid wire-format data", m.GetTypeName());
}

// The parser takes its length as an int, so a larger size has to be refused before the cast or it
// would no longer be the true length. Empty data parses into a message with default fields.
bool Parse(google::protobuf::Message& m, std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return false;
  return m.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

}  // namespace

// Success carries the shared success record, not null, so callers must test the error with
// IsFailure. On failure the message is null, even if one had been created for the parse.
std::pair<std::unique_ptr<google::protobuf::Message>, orvane_error::Error> DecodeData(int32_t dataType,
                                                                                     std::string_view data) {
  std::unique_ptr<google::protobuf::Message> m = NewOfType(dataType);
  if (!m)
    return {nullptr,
            orvane_error::WrapCustom(Code::UnknownDataType, fmt::format("Unsupported ByteData type {}", dataType))};
  if (!Parse(*m, data))
    return {nullptr, orvane_error::WrapCustom(Code::ParseFailed, "DecodeDataError: " + ParseFailure(*m))};
  return {std::move(m), orvane_error::SuccessError()};
}

// The type number is written as stored and not compared with the payload, so whoever fills the
// fields directly must keep the two matched.
std::pair<std::optional<DataMessage>, orvane_error::Error> SampleMessage::ToDataMessage() const {
  std::string bytes;
  // Without a payload the type and timestamp are still sent, with empty bytes.
  if (mData) {
    const size_t size = mData->ByteSizeLong();
    if (size > static_cast<size_t>(INT_MAX))
      return {std::nullopt, orvane_error::WrapCustom(Code::SerializeFailed,
                                                     fmt::format("cannot serialize {}: {} bytes exceed the 2 GiB limit",
                                                                 mData->GetTypeName(), size))};
    if (!mData->SerializeToString(&bytes))
      return {std::nullopt,
              orvane_error::WrapCustom(Code::SerializeFailed, fmt::format("cannot serialize {}", mData->GetTypeName()))};
  }
  DataMessage out;
  out.set_data_type(mDataType);
  out.set_data(std::move(bytes));
  out.set_timestamp(mTimestamp);
  return {std::move(out), orvane_error::SuccessError()};
}

// Decodes into a local first and assigns the three fields last, so a failure at any earlier point
// leaves the old sample whole.
orvane_error::Error SampleMessage::FromParts(int32_t dataType, std::string_view data, int64_t timestamp) {
  auto [decoded, err] = DecodeData(dataType, data);
  if (orvane_error::IsFailure(err)) return err;
  if (!decoded) return orvane_error::WrapCustom(Code::NoData, "Decode data failed");
  // The cast cannot meet an unlisted number, since decoding has already refused those.
  mDataType = static_cast<DataMessage::DataType>(dataType);
  // Destroys the previous payload; pointers or references into it are invalid from here on.
  mData = std::move(decoded);
  mTimestamp = timestamp;
  return nullptr;
}

orvane_error::Error SampleMessage::FromDataMessage(const DataMessage& message) {
  return FromParts(message.data_type(), message.data(), message.timestamp());
}

orvane_error::Error SampleMessage::FromOrvaneMessage(const Message& message) {
  DataMessage dm;
  // A bad envelope payload gives the plain parse text; only a failure of the inner bytes has the
  // "DecodeDataError: " prefix.
  if (!Parse(dm, message.data())) return orvane_error::WrapCustom(Code::ParseFailed, ParseFailure(dm));
  return FromDataMessage(dm);
}

}  // namespace orvane_msgs
