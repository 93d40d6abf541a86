// Wire-format properties of the schema that peers rely on.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "orvane_msgs/json_reader.h"
#include "orvane_msgs/sample_message.h"
#include "qox_client_sdk.pb.h"
#include "qox_common.pb.h"
#include "qox_companion.pb.h"
#include "qox_data.pb.h"
#include "qox_data_motor.pb.h"
#include "qox_data_octree.pb.h"
#include "qox_data_vision.pb.h"
#include "qox_messages.pb.h"
#include "qox_robot.pb.h"
#include "qox_robot_sdk.pb.h"
#include "qox_structs.pb.h"

namespace orvane_msgs {
namespace {

// Takes ints so that character literals and values above 0x7F can stand in one list without a
// narrowing error; the cast keeps the low eight bits of each. Pushing byte by byte also keeps zero
// bytes, at which a string built from a plain C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A scalar set to its default value can't be told from one never set: neither is written. The
// reverse holds too, so empty input is a valid message with every field at its default, while a
// message-typed field still reports whether it was present.
TEST(SchemaTest, ZeroValuesEncodeToNothing) {
  qox::common::Error e;
  e.set_success(false);
  e.set_code(0);
  e.set_description("");
  EXPECT_EQ(e.SerializeAsString(), "");

  qox::message::OrvaneMessage m;
  ASSERT_TRUE(m.ParseFromString(""));
  EXPECT_EQ(m.action(), 0u);
  EXPECT_FALSE(m.has_error());
}

TEST(SchemaTest, SuccessErrorIsFieldOneOnly) {
  qox::common::Error e;
  e.set_success(true);
  // A tag is the field number times 8 plus the wire type: field 1 as varint gives 0x08, and true
  // is the varint 1.
  EXPECT_EQ(e.SerializeAsString(), Bytes({0x08, 0x01}));
}

TEST(SchemaTest, UnknownDataTypeRoundTripsButIsNotDecoded) {
  // field 1 varint 13, field 2 bytes "x"
  const std::string wire = Bytes({0x08, 13, 0x12, 0x01, 'x'});
  qox::structs::DataMessage dm;
  ASSERT_TRUE(dm.ParseFromString(wire));
  // The unlisted number stays in the enum field itself instead of being dropped or reset to 0, so
  // writing the message again gives the same bytes and the debug text shows the number.
  EXPECT_EQ(static_cast<int>(dm.data_type()), 13);
  EXPECT_EQ(dm.SerializeAsString(), wire);
  EXPECT_NE(dm.ShortDebugString().find("data_type: 13"), std::string::npos);

  SampleMessage s;
  auto err = s.FromDataMessage(dm);
  // Must stop the test here on a mismatch, because the next line dereferences the error.
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), 38);
}

TEST(SchemaTest, UnknownRobotFieldSurvivesInsideChosenRobot) {
  // robot_id "r1", then field 99 (not in the schema) as varint 7.
  const std::string robotWire = Bytes({0x0A, 0x02, 'r', '1', 0x98, 0x06, 0x07});
  // The tag of field 99 as varint is 99 * 8 + 0 = 792, which needs two bytes: the low seven bits
  // 0x18 with the continuation bit give 0x98, then 792 >> 7 = 6.
  qox::robot::Robot robot;
  ASSERT_TRUE(robot.ParseFromString(robotWire));
  EXPECT_EQ(robot.robot_id(), "r1");

  qox::sdk::ChosenRobotProto chosen;
  *chosen.mutable_chosenone() = robot;
  qox::sdk::ChosenRobotProto back;
  ASSERT_TRUE(back.ParseFromString(chosen.SerializeAsString()));
  // Holds only if the unknown field survives each step: the parse, the copy into the outer
  // message, and the outer message's own write and parse.
  EXPECT_EQ(back.chosenone().SerializeAsString(), robotWire);
}

TEST(SchemaTest, HubJsonKeysMatchSchemaNamesIgnoringCase) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    int robots;
    // Compared only when robots is above 0; an empty text then means that the key matched no field
    // and the id kept its default.
    const char* firstId;
  };
  const Case cases[] = {
      {"lower case key", R"({"robots":[{"robot_id":"a"}]})", true, 1, "a"},
      {"capitalised key", R"({"Robots":[{"robot_id":"a"},{"ROBOT_ID":"b"}]})", true, 2, "a"},
      {"lowerCamel json name fills nothing", R"({"Robots":[{"robotId":"a"}]})", true, 1, ""},
      {"quoted join_date fails the reply", R"({"Robots":[{"robot_id":"a","join_date":"5"}]})", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qox::sdk::GetRobotsProtoReply reply;
    auto err = ReadJson(c.json, reply);
    EXPECT_EQ(orvane_error::IsSuccess(err), c.ok) << orvane_error::ToString(err);
    // Also checks that the failing case leaves no robot behind, though its robot_id comes before
    // the bad join_date. Being an assertion, it keeps robots(0) below from reading past the end,
    // but it also skips the remaining cases.
    ASSERT_EQ(reply.robots_size(), c.robots);
    if (c.robots > 0) {
      EXPECT_EQ(reply.robots(0).robot_id(), c.firstId);
    }
  }
}

TEST(SchemaTest, RepeatedNumbersArePackedAndReadEitherWay) {
  qox::data::Float32Array f;
  f.add_data(1.0f);
  f.add_data(2.0f);
  // One length-delimited field 1 of 8 bytes.
  const std::string packed = Bytes({0x0A, 0x08, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40});
  // Each float is four little-endian bytes: 1.0f is 0x3F800000, hence 00 00 80 3F.
  EXPECT_EQ(f.SerializeAsString(), packed);
  // Unpacked: field 1 as fixed32, twice.
  const std::string unpacked = Bytes({0x0D, 0, 0, 0x80, 0x3F, 0x0D, 0, 0, 0, 0x40});
  for (const std::string& wire : {packed, unpacked}) {
    qox::data::Float32Array back;
    ASSERT_TRUE(back.ParseFromString(wire));
    ASSERT_EQ(back.data_size(), 2);
    EXPECT_EQ(back.data(1), 2.0f);
  }

  qox::data::Int64Array i;
  i.add_data(3);
  i.add_data(300);
  // The length counts bytes, not elements: 3 takes one byte and 300 takes two. 300 is 2 * 128 +
  // 44, so 44 with the continuation bit gives 0xAC, followed by 0x02.
  const std::string packedI = Bytes({0x0A, 0x03, 0x03, 0xAC, 0x02});
  EXPECT_EQ(i.SerializeAsString(), packedI);
  const std::string unpackedI = Bytes({0x08, 0x03, 0x08, 0xAC, 0x02});
  for (const std::string& wire : {packedI, unpackedI}) {
    qox::data::Int64Array back;
    ASSERT_TRUE(back.ParseFromString(wire));
    ASSERT_EQ(back.data_size(), 2);
    EXPECT_EQ(back.data(1), 300);
  }
}

// Encodings that peers written elsewhere produce and expect byte for byte: a
// changed field number, type or packing shows here first.
TEST(SchemaTest, GoldenEncodings) {
  using Build = std::function<std::unique_ptr<google::protobuf::Message>()>;
  struct Case {
    const char* name;
    // A factory rather than a message, since the cases build different types and share only the
    // Message base.
    Build build;
    // A std::string and not a C string, because several encodings contain zero bytes.
    std::string wire;
  };
  const Case cases[] = {
      {"Error{Success}: field 1 only",
       [] {
         auto e = std::make_unique<qox::common::Error>();
         e->set_success(true);
         return e;
       },
       Bytes({0x08, 0x01})},
      {"Error with zero values: nothing", [] { return std::make_unique<qox::common::Error>(); }, ""},
      {"ImageSample.DataShape {640, 480, 3}: packed field 3 of length 5",
       [] {
         auto s = std::make_unique<qox::data::ImageSample>();
         // 640 = 5 * 128 + 0 gives 80 05, 480 = 3 * 128 + 96 gives E0 03, and 3 fits one byte:
         // five bytes in all.
         for (uint32_t d : {640u, 480u, 3u}) s->add_datashape(d);
         return s;
       },
       Bytes({0x1A, 0x05, 0x80, 0x05, 0xE0, 0x03, 0x03})},
      {"ImageSamples without samples: nothing", [] { return std::make_unique<qox::data::ImageSamples>(); }, ""},
      {"Effector.AvailableActions {GOTO, POINT}: packed field 6 holding 0 and 2",
       [] {
         auto e = std::make_unique<qox::data::Effector>();
         // GOTO is 0, yet it is written: only singular fields drop their zero value, while a
         // repeated field keeps every element.
         e->add_availableactions(qox::data::GOTO);
         e->add_availableactions(qox::data::POINT);
         return e;
       },
       Bytes({0x32, 0x02, 0x00, 0x02})},
      {"VelocityTargetStatus: nothing", [] { return std::make_unique<qox::data::VelocityTargetStatus>(); }, ""},
      {"MotorSample with workspaces received: field 7 true",
       [] {
         auto m = std::make_unique<qox::data::MotorSample>();
         m->set_workspacereceived(true);
         return m;
       },
       Bytes({0x38, 0x01})},
      {"ChangeConfigProto with all three fields: in field-number order",
       [] {
         auto c = std::make_unique<qox::robot_sdk::ChangeConfigProto>();
         // Set first but written last, as robot is field 3. Its length of 4 covers the nested tag,
         // the nested length and the two characters of the id.
         c->mutable_robot()->set_robot_id("r1");
         c->set_startlocal(true);
         c->set_startremote(true);
         return c;
       },
       Bytes({0x08, 0x01, 0x10, 0x01, 0x1A, 0x04, 0x0A, 0x02, 'r', '1'})},
      {"Point with y 1.5: float field 2",
       [] {
         auto p = std::make_unique<qox::data::Point>();
         p->set_y(1.5f);
         return p;
       },
       Bytes({0x15, 0x00, 0x00, 0xC0, 0x3F})},
      {"TimeSync request: field 1 only",
       [] {
         auto t = std::make_unique<qox::data::TimeSync>();
         t->set_torigin_0(300);
         return t;
       },
       Bytes({0x08, 0xAC, 0x02})},
      {"DriverMessage with action 2 (not listed): stays 2",
       [] {
         auto d = std::make_unique<qox::companion::DriverMessage>();
         d->set_action(static_cast<qox::companion::DriverMessage::DriverAction>(2));
         return d;
       },
       Bytes({0x08, 0x02})},
      {"OrvaneMessage reply: action 10, state 1, success, data, Error{Success}",
       [] {
         auto m = std::make_unique<qox::message::OrvaneMessage>();
         m->set_action(10);
         m->set_actionstate(1);
         m->set_success(true);
         // The payload is carried as opaque bytes behind tag 0x3A and length 2. The same pair 28
         // 01 also appears earlier in the message, where it is actionstate, field 5 with value 1.
         m->set_data(std::string("\x28\x01", 2));
         m->mutable_error()->set_success(true);
         return m;
       },
       Bytes({0x20, 0x0A, 0x28, 0x01, 0x30, 0x01, 0x3A, 0x02, 0x28, 0x01, 0x5A, 0x02, 0x08, 0x01})},
      {"OrvaneMessage header fields: ids 1-2, client type 3, timestamp 8, frame 9, part 10, version 14",
       [] {
         auto m = std::make_unique<qox::message::OrvaneMessage>();
         m->set_senderid("u");
         m->set_receiverid("r");
         m->set_clienttype(2);
         m->set_timestamp(1);
         m->set_framecount(2);
         m->set_part(3);
         // Field 14 still has a one-byte tag, 14 * 8 + 2 = 0x72; from field 16 on a tag takes two
         // bytes.
         m->set_coreversion("v");
         return m;
       },
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'r', 0x18, 0x02, 0x40, 0x01, 0x48, 0x02, 0x50, 0x03, 0x72, 0x01, 'v'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = c.build();
    EXPECT_EQ(built->SerializeAsString(), c.wire);
    // And back: the golden bytes parse into the same record.
    std::unique_ptr<google::protobuf::Message> parsed(built->New());
    // New() gives an empty message of the same concrete type as the built one, so the loop needs
    // no knowledge of which type a case uses.
    ASSERT_TRUE(parsed->ParseFromString(c.wire));
    EXPECT_EQ(parsed->SerializeAsString(), built->SerializeAsString());
    // Equal bytes alone could hide a value kept as an unknown field, which is written back
    // unchanged; the debug text would print it by number instead of by name.
    EXPECT_EQ(parsed->ShortDebugString(), built->ShortDebugString());
  }
}

}  // namespace
}  // namespace orvane_msgs
