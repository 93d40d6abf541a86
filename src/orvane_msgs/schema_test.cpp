// Wire-format properties of the schema that peers rely on.

#include <gtest/gtest.h>

#include <string>

#include "orvane_msgs/json_reader.h"
#include "orvane_msgs/sample_message.h"
#include "qox_client_sdk.pb.h"
#include "qox_common.pb.h"
#include "qox_data.pb.h"
#include "qox_robot.pb.h"
#include "qox_structs.pb.h"

namespace orvane_msgs {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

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
  EXPECT_EQ(e.SerializeAsString(), Bytes({0x08, 0x01}));
}

TEST(SchemaTest, UnknownDataTypeRoundTripsButIsNotDecoded) {
  // field 1 varint 13, field 2 bytes "x"
  const std::string wire = Bytes({0x08, 13, 0x12, 0x01, 'x'});
  qox::structs::DataMessage dm;
  ASSERT_TRUE(dm.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(dm.data_type()), 13);
  EXPECT_EQ(dm.SerializeAsString(), wire);
  EXPECT_NE(dm.ShortDebugString().find("data_type: 13"), std::string::npos);

  SampleMessage s;
  auto err = s.FromDataMessage(dm);
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), 38);
}

TEST(SchemaTest, UnknownRobotFieldSurvivesInsideChosenRobot) {
  // robot_id "r1", then field 99 (not in the schema) as varint 7.
  const std::string robotWire = Bytes({0x0A, 0x02, 'r', '1', 0x98, 0x06, 0x07});
  qox::robot::Robot robot;
  ASSERT_TRUE(robot.ParseFromString(robotWire));
  EXPECT_EQ(robot.robot_id(), "r1");

  qox::sdk::ChosenRobotProto chosen;
  *chosen.mutable_chosenone() = robot;
  qox::sdk::ChosenRobotProto back;
  ASSERT_TRUE(back.ParseFromString(chosen.SerializeAsString()));
  EXPECT_EQ(back.chosenone().SerializeAsString(), robotWire);
}

TEST(SchemaTest, HubJsonKeysMatchSchemaNamesIgnoringCase) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    int robots;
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

}  // namespace
}  // namespace orvane_msgs
