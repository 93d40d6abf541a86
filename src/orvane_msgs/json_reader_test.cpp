/*
 * Feeds JSON texts to ReadJson and compares the outcome with a message written in protobuf text
 * format, or expects a code-12 failure. Most tests are tables handed to RunCases, which creates an
 * empty message of the case's type, reads into it and checks one of the two outcomes. The last
 * test calls ReadJson directly, because it needs a message that already has content. Together the
 * tables cover value kinds, base64, number ranges and nesting depth.
 */
#include "orvane_msgs/json_reader.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>

#include "qox_client.pb.h"
#include "qox_client_sdk.pb.h"
#include "qox_data.pb.h"
#include "qox_robot.pb.h"
#include "qox_structs.pb.h"

namespace orvane_msgs {
namespace {

using google::protobuf::Message;

struct Case {
  const char* name;
  // Serves only to create empty messages of its type through New; the default instance itself is
  // never written to.
  const Message* prototype;
  std::string json;
  bool ok;
  // Null in the failing cases, which leave the loop body before it is parsed.
  const char* want;  // text format of the expected message when ok
};

// A failed ASSERT returns from this function, so the remaining cases of the table are skipped; the
// trace names the case that broke.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> got(c.prototype->New());
    auto err = ReadJson(c.json, *got);
    if (!c.ok) {
      ASSERT_TRUE(orvane_error::IsFailure(err));
      // The code is the same for malformed text, a wrong kind, a bad range and too much depth;
      // only the description tells them apart.
      EXPECT_EQ(err->code(), 12);
      EXPECT_FALSE(err->description().empty());
      continue;
    }
    // Success has to be a null result here; a present success record would fail this check, though
    // IsSuccess accepts both.
    ASSERT_EQ(err, nullptr) << orvane_error::ToString(err);
    std::unique_ptr<Message> want(c.prototype->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, want.get()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want))
        << "got: " << got->ShortDebugString();
  }
}

const Message* Robot() { return &qox::robot::Robot::default_instance(); }
const Message* Reply() { return &qox::sdk::GetRobotsProtoReply::default_instance(); }
const Message* User() { return &qox::client::User::default_instance(); }
const Message* Artifact() { return &qox::structs::Artifact::default_instance(); }

TEST(JsonReaderTest, KindsAndNesting) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that case shows that 64-bit
  // integers are not read through floating point. Case folding does not bridge underscores:
  // robotId is not robot_id and is ignored. A null inside robot_config leaves its list empty, yet
  // robot_config itself is present, because the submessage is created before its keys are read.
  RunCases({
      {"empty object", Robot(), "{}", true, ""},
      {"strings, int64 and case-folded keys", Robot(),
       R"({"ROBOT_ID":"r1","Make":"acme","join_date":-12,"coreversion":"v1"})", true,
       R"(robot_id: "r1" make: "acme" join_date: -12 CoreVersion: "v1")"},
      {"nested objects and string arrays", Robot(),
       R"({"robot_config":{"input_modalities":["motor","voice"],"StrAudioParams":{"SampleRate":16000}},
           "robot_state":{"available":true,"location":{"ip":"1.2.3.4"},"availableUntil":9007199254740993}})",
       true,
       R"(robot_config { input_modalities: "motor" input_modalities: "voice" StrAudioParams { SampleRate: 16000 } }
          robot_state { available: true location { ip: "1.2.3.4" } availableUntil: 9007199254740993 })"},
      {"array of objects and error records", Reply(),
       R"({"robots":[{"name":"a"},{"name":"b"}],"localSearchError":{"Success":true},"remoteSearchError":{"Code":34,"Description":"x"}})",
       true,
       R"(robots { name: "a" } robots { name: "b" } localSearchError { Success: true }
          remoteSearchError { Code: 34 Description: "x" })"},
      {"unknown keys of any kind ignored", Robot(), R"({"robotId":"x","extra":{"a":[1,{"b":null}]},"name":"n"})",
       true, R"(name: "n")"},
      {"null is absent", Robot(), R"({"name":null,"robot_state":null,"robot_config":{"input_modalities":null}})",
       true, R"(robot_config {})"},
      {"later key wins", Robot(), R"({"name":"a","NAME":"b"})", true, R"(name: "b")"},
      {"enum as number, open", &qox::structs::DataMessage::default_instance(), R"({"data_type":13,"timestamp":5})",
       true, R"(data_type: 13 timestamp: 5)"},
      {"repeated enum", &qox::data::Effector::default_instance(), R"({"AvailableActions":[0,1]})", true,
       R"(AvailableActions: [0, 1])"},
      {"doubles from any number", &qox::structs::GeoStruct::default_instance(),
       R"({"UpperLat":51,"LowerLat":-1.5e1,"UpperLong":0.25})", true,
       R"(UpperLat: 51 LowerLat: -15 UpperLong: 0.25)"},
      {"packed floats and int64s", &qox::data::BlobSample::default_instance(),
       R"({"FloatArray":[1,2.5],"IntArray":[-9223372036854775808,9223372036854775807]})", true,
       R"(FloatArray: [1, 2.5] IntArray: [-9223372036854775808, 9223372036854775807])"},
      {"bools", User(), R"({"marketing":true,"termsagreed":false})", true, R"(marketing: true)"},
  });
}

TEST(JsonReaderTest, Bytes) {
  // Each symbol gives 6 bits. "AAH/" is 0, 0, 7, 63, which regroups into the bytes 0, 1 and 255.
  // "aGk=" gives 18 bits, so two bytes come out and 2 bits are left over. "aGk" has the same data
  // but only three symbols, not a multiple of four. The \r\n in the raw string is a JSON escape,
  // so the decoder meets real line breaks and skips them without counting them.
  RunCases({
      {"base64 with padding", Artifact(), R"({"checksum":"AAH/"})", true, R"(checksum: "\000\001\377")"},
      {"one pad", Artifact(), R"({"checksum":"aGk="})", true, R"(checksum: "hi")"},
      {"two pads", Artifact(), R"({"checksum":"aA=="})", true, R"(checksum: "h")"},
      {"empty", Artifact(), R"({"checksum":""})", true, ""},
      {"line breaks skipped", Artifact(), R"({"checksum":"aG\r\nk="})", true, R"(checksum: "hi")"},
      {"repeated bytes", &qox::data::BlobSample::default_instance(), R"({"BytesArray":["aGk=",""]})", true,
       R"(BytesArray: "hi" BytesArray: "")"},
      {"missing padding", Artifact(), R"({"checksum":"aGk"})", false, nullptr},
      {"bad character", Artifact(), R"({"checksum":"a*k="})", false, nullptr},
      {"data after padding", Artifact(), R"({"checksum":"aA==aA=="})", false, nullptr},
      {"three pads", Artifact(), R"({"checksum":"a==="})", false, nullptr},
      {"url alphabet", Artifact(), R"({"checksum":"-_8="})", false, nullptr},
      {"number for bytes", Artifact(), R"({"checksum":5})", false, nullptr},
  });
}

TEST(JsonReaderTest, WrongKindsFailTheWholeRead) {
  // 1e3 is a whole number, but the JSON parser stores any literal with an exponent as floating
  // point, so it is no integer here. A null element fails although a null field is skipped: the
  // skip happens once per key, before the list is walked, and an element must then be an object.
  // The last cases fail before any field is read, in the parser or at the check for a top-level
  // object.
  RunCases({
      {"quoted int64", Robot(), R"({"join_date":"5"})", false, nullptr},
      {"fraction for int64", Robot(), R"({"join_date":1.5})", false, nullptr},
      {"exponent for int64", Robot(), R"({"join_date":1e3})", false, nullptr},
      {"number for string", Robot(), R"({"name":5})", false, nullptr},
      {"string for bool", User(), R"({"marketing":"true"})", false, nullptr},
      {"number for bool", User(), R"({"marketing":1})", false, nullptr},
      {"object for string", Robot(), R"({"name":{}})", false, nullptr},
      {"scalar for repeated", Robot(), R"({"robot_config":{"input_modalities":"motor"}})", false, nullptr},
      {"array for message", Robot(), R"({"robot_state":[]})", false, nullptr},
      {"string for message", Robot(), R"({"robot_state":"x"})", false, nullptr},
      {"wrong element kind", Robot(), R"({"robot_config":{"input_modalities":["a",1]}})", false, nullptr},
      {"null element", Reply(), R"({"robots":[null]})", false, nullptr},
      {"quoted enum", &qox::structs::DataMessage::default_instance(), R"({"data_type":"IMAGE"})", false, nullptr},
      {"string for double", &qox::structs::GeoStruct::default_instance(), R"({"UpperLat":"1"})", false, nullptr},
      {"wrong kind deep inside", Reply(), R"({"robots":[{"name":"a"},{"robot_state":{"available":"yes"}}]})",
       false, nullptr},
      {"top level array", Robot(), "[]", false, nullptr},
      {"top level string", Robot(), R"("x")", false, nullptr},
      {"top level null", Robot(), "null", false, nullptr},
      {"not json", Robot(), "<html>", false, nullptr},
      {"empty text", Robot(), "", false, nullptr},
      {"trailing garbage", Robot(), "{} x", false, nullptr},
  });
}

TEST(JsonReaderTest, IntegerRanges) {
  // The over-limit values fail in different ways. 9223372036854775808 still fits the parser's
  // unsigned 64-bit type and is refused by the range check for int64, while 18446744073709551616
  // fits no integer type, becomes floating point and is refused as the wrong kind. 1e39 is a valid
  // double, but lies above the largest float, about 3.4e38.
  RunCases({
      {"int32 max", User(), R"({"year_born":2147483647})", true, "year_born: 2147483647"},
      {"int32 min", User(), R"({"year_born":-2147483648})", true, "year_born: -2147483648"},
      {"int32 over", User(), R"({"year_born":2147483648})", false, nullptr},
      {"int32 under", User(), R"({"year_born":-2147483649})", false, nullptr},
      {"uint32 max", Artifact(), R"({"VersionMajor":4294967295})", true, "VersionMajor: 4294967295"},
      {"uint32 over", Artifact(), R"({"VersionMajor":4294967296})", false, nullptr},
      {"uint32 negative", Artifact(), R"({"VersionMajor":-1})", false, nullptr},
      {"uint64 max", &qox::sdk::OpenModalityProto::default_instance(), R"({"fps":18446744073709551615})", true,
       "fps: 18446744073709551615"},
      {"uint64 over", &qox::sdk::OpenModalityProto::default_instance(), R"({"fps":18446744073709551616})", false,
       nullptr},
      {"int64 over", Robot(), R"({"join_date":9223372036854775808})", false, nullptr},
      {"enum over int32", &qox::structs::DataMessage::default_instance(), R"({"data_type":2147483648})", false,
       nullptr},
      {"float over", &qox::data::Vector3::default_instance(), R"({"X":1e39})", false, nullptr},
      {"double over", &qox::structs::GeoStruct::default_instance(), R"({"UpperLat":1e400})", false, nullptr},
      {"float in range", &qox::data::Vector3::default_instance(), R"({"X":-2.5})", true, "X: -2.5"},
  });
}

// Repeats the opening and closing text depth times around the inner text: depth 2 with brackets
// and "1" gives "[[1]]".
std::string Nested(int depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReaderTest, DepthLimit) {
  // The top-level object is level 1.
  const std::string atLimit = "{\"x\":" + Nested(kJsonMaxDepth - 1, "[", "]", "1") + "}";
  // The object plus 64 arrays makes 65 levels, one more than allowed, where the text above stops
  // at 1 + 63 = 64.
  const std::string overLimit = "{\"x\":" + Nested(kJsonMaxDepth, "[", "]", "1") + "}";
  // Brackets inside strings do not count.
  const std::string inString = R"({"name":")" + std::string(1000, '[') + R"("})";
  // The depth is counted on the raw text before parsing, so the limit holds even under a key that
  // matches no field, and the huge inputs are refused at their 65th opening bracket. The c_str
  // pointer in the last case stays valid because its temporary string lives until this whole call
  // ends; moving the table into a named variable would leave it dangling.
  RunCases({
      {"at the limit", Robot(), atLimit, true, ""},
      {"over the limit in an ignored key", Robot(), overLimit, false, nullptr},
      {"deep objects", Robot(), Nested(100000, "{\"robot_state\":", "}", "{}"), false, nullptr},
      {"deep arrays", Robot(), std::string(1000000, '['), false, nullptr},
      {"brackets in strings", Robot(), inString, true, (R"(name: ")" + std::string(1000, '[') + "\"").c_str()},
  });
}

TEST(JsonReaderTest, ReplacesOnSuccessKeepsOnFailure) {
  qox::structs::Location loc;
  loc.set_city("old");
  // The wrong kind is met while a separate new message is being filled, and that message is
  // swapped in only after a complete read, so the old city survives.
  ASSERT_TRUE(orvane_error::IsFailure(ReadJson(R"({"ip":5})", loc)));
  EXPECT_EQ(loc.city(), "old");
  ASSERT_EQ(ReadJson(R"({"ip":"1.1.1.1"})", loc), nullptr);
  EXPECT_EQ(loc.ip(), "1.1.1.1");
  // The new text has no city, and the swap replaces the whole message instead of merging, so the
  // old value is gone.
  EXPECT_EQ(loc.city(), "");
}

}  // namespace
}  // namespace orvane_msgs
