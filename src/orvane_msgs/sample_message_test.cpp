/*
 * Checks the choice of schema message by type number, the error codes and texts, and the
 * conversions to and from DataMessage and the envelope. Several tests reuse a record that already
 * holds a sample, because a failed load must leave it unchanged. Both ways of reporting success
 * appear: decoding and ToDataMessage give the shared record, while the loading methods give null.
 */
#include "orvane_msgs/sample_message.h"

#include <gtest/gtest.h>

#include "qox_data.pb.h"

namespace orvane_msgs {
namespace {

// 0x0A is field 1 with a length-delimited value (1 * 8 + 2 = 10), and 0x05 is the length. The
// braces build a string of exactly these four bytes.
const std::string kBadWire{0x0A, 0x05, 'a', 'b'};  // field 1 claims 5 bytes, 2 follow

TEST(SampleMessageTest, DecodePicksMessageByType) {
  // Uses plain numbers instead of the enum names, so a renumbered type would fail here; peers
  // exchange these numbers.
  const std::pair<int, const char*> cases[] = {
      {1, "qox.data.ImageSamples"},        {2, "qox.data.AudioSamples"},
      {3, "qox.data.StringSample"},        {4, "qox.data.Float32Array"},
      {5, "qox.data.Int64Array"},          {6, "qox.structs.Command"},
      {7, "qox.data.MotorSample"},         {8, "qox.data.BlobSample"},
      {9, "qox.data.ProprioceptionSample"}, {10, "qox.data.TactileSamples"},
      {11, "qox.data.InteroceptionSample"}, {12, "qox.data.ExteroceptionSample"},
  };
  for (const auto& [type, name] : cases) {
    SCOPED_TRACE(type);
    // Empty bytes are valid for each type, so the outcome depends on the type number alone.
    auto [m, err] = DecodeData(type, "");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetTypeName(), name);
    EXPECT_EQ(err, orvane_error::SuccessError());
  }
}

TEST(SampleMessageTest, DecodeFailures) {
  struct Case {
    int type;
    std::string data;
    int32_t code;
    std::string text;  // exact, or prefix when prefixOnly
    bool prefixOnly;
  };
  // 0 and 13 sit just outside the supported 1 to 12. Type 7 is supported, so its row gets past the
  // type choice and fails in the parse, which gives code 12 instead of 38.
  const Case cases[] = {
      {0, "", 38, "Unsupported ByteData type 0", false},
      {13, "", 38, "Unsupported ByteData type 13", false},
      {-4, "", 38, "Unsupported ByteData type -4", false},
      {7, kBadWire, 12, "DecodeDataError: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto [m, err] = DecodeData(c.type, c.data);
    EXPECT_EQ(m, nullptr);
    ASSERT_TRUE(orvane_error::IsFailure(err));
    EXPECT_EQ(err->code(), c.code);
    if (c.prefixOnly)
      EXPECT_EQ(err->description().rfind(c.text, 0), 0u) << err->description();
    else
      EXPECT_EQ(err->description(), c.text);
  }
}

TEST(SampleMessageTest, EmptyImageBytesGiveNoSamples) {
  auto [m, err] = DecodeData(DataMessage::IMAGE, "");
  ASSERT_NE(m, nullptr);
  // Gives null if the decoded object is another type, so this checks the actual class and not just
  // its reported name.
  auto* images = dynamic_cast<qox::data::ImageSamples*>(m.get());
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(images->ByteSizeLong(), 0u);
}

TEST(SampleMessageTest, FromPartsTakesDecodedSample) {
  qox::data::StringSample text;
  text.set_data("hello");
  SampleMessage s;
  // The serialized string is a temporary that lasts only until this statement ends; the record
  // stays usable afterwards because parsing copies what it needs.
  EXPECT_EQ(s.FromParts(DataMessage::STRING, text.SerializeAsString(), 77), nullptr);
  EXPECT_EQ(s.mDataType, DataMessage::STRING);
  EXPECT_EQ(s.mTimestamp, 77);
  ASSERT_NE(s.mData, nullptr);
  EXPECT_EQ(static_cast<qox::data::StringSample&>(*s.mData).data(), "hello");
}

TEST(SampleMessageTest, FailedFromPartsLeavesSampleAsItWas) {
  qox::data::StringSample text;
  text.set_data("keep");
  // Covers both ways to fail: type 13 is refused before any message exists, while type 7 fails
  // after a new one was created.
  for (const auto& [type, data] : {std::pair<int, std::string>{13, ""}, {7, kBadWire}}) {
    SCOPED_TRACE(type);
    SampleMessage s;
    ASSERT_EQ(s.FromParts(DataMessage::STRING, text.SerializeAsString(), 5), nullptr);
    // Comparing the address later shows that the payload object was never replaced, not even by an
    // equal one.
    const google::protobuf::Message* before = s.mData.get();
    EXPECT_TRUE(orvane_error::IsFailure(s.FromParts(type, data, 99)));
    EXPECT_EQ(s.mDataType, DataMessage::STRING);
    EXPECT_EQ(s.mTimestamp, 5);
    EXPECT_EQ(s.mData.get(), before);
    EXPECT_EQ(static_cast<const qox::data::StringSample&>(*s.mData).data(), "keep");
  }
}

TEST(SampleMessageTest, ToDataMessage) {
  // Has a type and time but no payload, which is valid and must give a message with empty data.
  SampleMessage empty;
  empty.mDataType = DataMessage::AUDIO;
  empty.mTimestamp = 42;
  auto [dm, err] = empty.ToDataMessage();
  ASSERT_TRUE(dm.has_value());
  EXPECT_EQ(err, orvane_error::SuccessError());
  EXPECT_EQ(dm->data_type(), DataMessage::AUDIO);
  EXPECT_EQ(dm->timestamp(), 42);
  EXPECT_TRUE(dm->data().empty());

  // Round trip through the DataMessage form.
  auto str = std::make_unique<qox::data::StringSample>();
  str->set_data("hi");
  SampleMessage full;
  full.mDataType = DataMessage::STRING;
  full.mData = std::move(str);
  full.mTimestamp = 9;
  auto [dm2, err2] = full.ToDataMessage();
  ASSERT_TRUE(dm2.has_value());
  SampleMessage back;
  // Null is the success value here, unlike the shared record checked above for ToDataMessage.
  ASSERT_EQ(back.FromDataMessage(*dm2), nullptr);
  EXPECT_EQ(static_cast<qox::data::StringSample&>(*back.mData).data(), "hi");
  EXPECT_EQ(back.mTimestamp, 9);
}

TEST(SampleMessageTest, FromOrvaneMessage) {
  qox::data::Int64Array ints;
  ints.add_data(5);
  DataMessage dm;
  dm.set_data_type(DataMessage::INT64ARR);
  // Two layers are serialized: the array into the DataMessage, and that into the envelope below.
  dm.set_data(ints.SerializeAsString());
  dm.set_timestamp(3);
  Message m;
  m.set_data(dm.SerializeAsString());
  SampleMessage s;
  ASSERT_EQ(s.FromOrvaneMessage(m), nullptr);
  EXPECT_EQ(s.mDataType, DataMessage::INT64ARR);
  EXPECT_EQ(static_cast<qox::data::Int64Array&>(*s.mData).data(0), 5);

  // Now the outer parse fails, before any type number is known.
  m.set_data(kBadWire);
  auto err = s.FromOrvaneMessage(m);
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), 12);
  // Still the type from the first load, so a failure at the envelope level leaves the record alone
  // too.
  EXPECT_EQ(s.mDataType, DataMessage::INT64ARR);
}

}  // namespace
}  // namespace orvane_msgs
