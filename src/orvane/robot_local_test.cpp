// The local robot session against a robot stub on a loopback address of its
// own (the supervisor port is fixed, so parallel tests need one address each).
#include "orvane/robot_local.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fixtures/common/test_log_environment.h"
#include "fixtures/robots/local_peer.h"
#include "orvane/robot_interface.h"
#include "orvane_perf/log.h"
#include "qox_data.pb.h"
#include "qox_data_motor.pb.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using qox_test::LocalRobotStub;
using Message = qox::message::OrvaneMessage;

// Upper bound in milliseconds for the stub's own waits (messages, ended modalities, ended
// supervisors). It only limits how long a failing test takes.
constexpr int kWaitMs = 5000;
// Serves as both the id given to Setup and the robot_id in the details, so the sender and the
// receiver of an outgoing message are both expected to be "arm-1".
const char kRobotId[] = "arm-1";

// Registered while statics are initialised, so it is in place before the tests run. GoogleTest
// owns the environment; the pointer exists only to make the registration happen.
[[maybe_unused]] const auto* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new qox_test::TestLogEnvironment("robot-local-test"));

// Searches a copy of the whole current log for a substring, so a match says that the text was
// logged, not when or how often.
bool Logged(const std::string& text) { return orvane_perf::CurrentLogCopy().find(text) != std::string::npos; }

using qox_test::BaselineThreadCount;
using qox_test::WaitUntil;
int ThreadCount() { return static_cast<int>(qox_test::ThreadCount()); }

// The null check comes first because a null Error also means success and the lines below
// dereference it. ASSERT_NE leaves only this helper, so the calling test carries on after a
// failure here.
void ExpectError(const Error& e, int32_t code, const std::string& text) {
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->success());
  EXPECT_EQ(e->code(), code);
  EXPECT_EQ(e->description(), text);
}

// The address ends up in robot_state().ip(), which Setup checks and dials and OpenModality later
// combines with the port from the robot's answer. Only "proprioception" is an output, so it is the
// one modality here that can get a rate tracker.
qox::robot::Robot Details(const std::string& address) {
  qox::robot::Robot robot;
  robot.set_robot_id(kRobotId);
  robot.set_name("Arm");
  robot.mutable_robot_state()->set_ip(address);
  robot.mutable_robot_state()->set_networkmode("local");
  robot.mutable_robot_state()->set_available(true);
  robot.mutable_robot_config()->add_input_modalities("motor");
  robot.mutable_robot_config()->add_input_modalities("speech");
  robot.mutable_robot_config()->add_output_modalities("proprioception");
  return robot;
}

// With only the name set, the request logs as modalityName: "motor", which is the text the log
// checks look for.
qox::sdk::OpenModalityProto OpenRequest(const std::string& name) {
  qox::sdk::OpenModalityProto request;
  request.set_modalityname(name);
  return request;
}

// A message as the robot sends it on a modality: a DataMessage in Data.
Message FromRobot(int32_t dataType, const std::string& payload, int64_t timestamp) {
  qox::structs::DataMessage sample;
  sample.set_data_type(static_cast<qox::structs::DataMessage::DataType>(dataType));
  sample.set_data(payload);
  sample.set_timestamp(timestamp);
  Message m;
  m.set_senderid(kRobotId);
  // The robot's messages carry client type 1, while those of the session carry 2. Action 11 is the
  // same number that the session's own SetModality messages use.
  m.set_clienttype(1);
  m.set_action(11);
  m.set_data(sample.SerializeAsString());
  return m;
}

// A serialized StringSample, the payload that matches data type STRING. Raw text would not do
// where the receiver parses the payload by its type.
std::string Text(const std::string& text) {
  qox::data::StringSample s;
  s.set_data(text);
  return s.SerializeAsString();
}

class RobotLocalTest : public ::testing::Test {
 protected:
  // Starts the stub on an address of its own and sets the session up against it.
  void StartAndSetUp() {
    // The stub must listen before the session is set up, because Setup dials the supervisor port
    // at once and fails if the dial is refused.
    ASSERT_TRUE(stub_.StartOnOwnAddress(kLocalSupervisorPort));
    ASSERT_EQ(SetUpSession(), orvane_error::SuccessError());
  }
  Error SetUpSession() {
    return robot_.Setup({}, kRobotId, Details(stub_.Address()), {}, nullptr, {});
  }

  // Declared before robot_, so it is destroyed after it: the session closes its connections while
  // the stub still exists.
  LocalRobotStub stub_;
  RobotLocal robot_;
};

// The mode is compared exactly, so "Local" with a capital letter is as unknown as "pigeon" or an
// empty string.
TEST(RobotInterfaceTest, LocalModeGivesALocalSessionOthersNone) {
  EXPECT_NE(dynamic_cast<RobotLocal*>(GetRobotInterface("local").get()), nullptr);
  for (const std::string mode : {"pigeon", "", "Local"}) {
    EXPECT_EQ(GetRobotInterface(mode), nullptr) << mode;
    EXPECT_TRUE(Logged(mode + " mode not yet implemented")) << mode;
  }
}

TEST_F(RobotLocalTest, SetupFailsWithTheDialFailureWhenNoRobotListens) {
  // An address of our own where nothing listens: the dial is refused at once.
  const std::string address = qox_test::RandomLoopbackAddress();
  RobotLocal robot;
  Error e = robot.Setup({}, kRobotId, Details(address), {}, nullptr, {});
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->success());
  // The same code as for an address that is not an IP literal; only the description tells a failed
  // dial from a refused address.
  EXPECT_EQ(e->code(), 26);
  // Only the start of the text is compared, because what follows the colon is the reason for the
  // failed dial. The port is kLocalSupervisorPort.
  const std::string prefix = "Failed to dial " + address + ":1567 : ";
  EXPECT_EQ(e->description().rfind(prefix, 0), 0u) << e->description();
  EXPECT_TRUE(Logged("Setting up Local Supervisor"));
  // Nothing was set up, and nothing breaks for it.
  EXPECT_FALSE(robot.CheckModalityOpen("motor"));
  // A failed Setup returns before it stores the supervisor and the manager, so both pointers are
  // still null. The mSetUp flag is what makes these calls answer before they reach either one.
  ExpectError(robot.OpenModality(OpenRequest("motor"), "reliable"), 34, "channel not connected");
  EXPECT_EQ(robot.Disconnect(), orvane_error::SuccessError());
}

TEST_F(RobotLocalTest, SetupRefusesAnAddressThatIsNotAnIpLiteral) {
  // The stub listens, so an address that a resolver turns into its own would be dialled.
  ASSERT_TRUE(stub_.StartOnOwnAddress(kLocalSupervisorPort));
  in_addr own{};
  ASSERT_EQ(inet_pton(AF_INET, stub_.Address().c_str(), &own), 1);
  const std::string asNumber = std::to_string(ntohl(own.s_addr));  // "2130706433" style, which getaddrinfo takes
  for (const std::string address : {std::string(), std::string("localhost"), asNumber, stub_.Address() + ".",
                                    std::string("robot.invalid")}) {
    SCOPED_TRACE(address);
    // A new session for each address, so no state from an earlier refusal can affect the next one.
    RobotLocal robot;
    ExpectError(robot.Setup({}, kRobotId, Details(address), {}, nullptr, {}), 26,
                "Robot Arm (arm-1) has no usable address: \"" + address + "\" is not an IP address");
  }
  // Shows that the refusal comes before any dial. An error alone would not prove it, since a
  // failed dial has the same code.
  EXPECT_EQ(stub_.SupervisorConnections(), 0);
}

TEST_F(RobotLocalTest, SetupTakesTheRobotsIdAndDetails) {
  StartAndSetUp();
  EXPECT_EQ(robot_.GetID(), kRobotId);
  EXPECT_EQ(robot_.GetRobotDetails()->robot_state().ip(), stub_.Address());
  EXPECT_EQ(robot_.Connect(), orvane_error::SuccessError());
  // The session had no id before Setup, so the old id is empty and two spaces stand between "from"
  // and "to".
  EXPECT_TRUE(Logged("Changed ID from  to arm-1"));
  EXPECT_TRUE(Logged("Setting robot details as: Robot arm-1 -   robot called Arm at "));
  EXPECT_TRUE(Logged("Local Supervisor setup complete"));
  EXPECT_TRUE(Logged("Local Modality Manager setup complete"));
  // Polled because a TCP connect can succeed on the session's side before the stub has accepted
  // and counted the connection.
  EXPECT_TRUE(WaitUntil([&] { return stub_.SupervisorConnections() == 1; }));
  uint8_t block[16] = {};
  // The local session ignores the index, the memory and the channel order, so an index of 99 with
  // an empty span succeeds just like a real block.
  EXPECT_EQ(robot_.SetTexturePtr(7, block, 0), orvane_error::SuccessError());
  EXPECT_EQ(robot_.SetTexturePtr(99, {}, 1), orvane_error::SuccessError());
}

TEST_F(RobotLocalTest, OpenRequestAndThePortOfTheReply) {
  // The robot names port 40001 first; the later values are not ports.
  stub_.OnSupervisorRequest([this](const Message& request) -> std::optional<Message> {
    // OpenModality reads only the first value of the array. If it took another one it would dial
    // port 7 or 8, and the connection count for "motor" would stay at 0.
    return qox_test::OpenModalityReply(request, {stub_.OpenModalityPort("motor", 40001), 7, 8});
  });
  StartAndSetUp();
  // A new open returns the manager's own result, which is null on success, and not SuccessError().
  // The "unreliable" argument has no effect: the local session opens every modality as reliable.
  ASSERT_EQ(robot_.OpenModality(OpenRequest("motor"), "unreliable"), nullptr);
  EXPECT_TRUE(Logged("Opening modalityName: \"motor\" modality for robot arm-1"));

  ASSERT_EQ(stub_.SupervisorRequests().size(), 1u);
  const Message request = stub_.SupervisorRequests()[0];
  EXPECT_EQ(request.senderid(), kRobotId);
  EXPECT_EQ(request.receiverid(), kRobotId);
  // Client type 2 is ClientTypeUser and action 10 is OpenModality, the values the session passes
  // to NewMessage.
  EXPECT_EQ(request.clienttype(), 2u);
  EXPECT_EQ(request.action(), 10u);
  EXPECT_EQ(request.actionstate(), 0u);
  EXPECT_FALSE(request.success());
  qox::structs::DataMessage sample;
  ASSERT_TRUE(sample.ParseFromString(request.data()));
  EXPECT_EQ(sample.data_type(), qox::structs::DataMessage::STRING);
  EXPECT_GT(sample.timestamp(), 0);
  EXPECT_EQ(qox_test::RequestedModality(request), "motor");

  // The channel went to port 40001 of the robot's address.
  ASSERT_TRUE(WaitUntil([&] { return stub_.Connections("motor") == 1; }));
  // The modality counts as open although GetOpenModalities stays empty: the local session answers
  // that call with an empty list whatever is open.
  EXPECT_TRUE(robot_.CheckModalityOpen("motor"));
  EXPECT_TRUE(robot_.GetOpenModalities().empty());
  EXPECT_TRUE(robot_.TrackedModalities().empty());  // "motor" is an input
}

TEST_F(RobotLocalTest, RepliesWithoutAUsablePortFailTheOpen) {
  struct Case {
    std::string name;
    std::function<Message(const Message&)> reply;
    int32_t code;
    std::string text;
  };
  // Builds a reply function that keeps the envelope of a proper answer and swaps only its data, so
  // the failure comes from the sample inside. The inner lambda captures by value because it runs
  // after withSample has returned.
  auto withSample = [](int32_t type, std::string payload) {
    return [type, payload](const Message& request) {
      Message reply = qox_test::OpenModalityReply(request, {});
      reply.set_data(FromRobot(type, payload, 1).data());
      return reply;
    };
  };
  // Code 15 means the answer was decoded but gave no usable port; code 12 means it could not be
  // parsed, and its empty text skips the description check. "text" fails although its string reads
  // 40001, because the sample is not an Int64Array. "wide" sends 65536 + 80 = 65616, which would
  // become port 80 if cut to 16 bits.
  const std::vector<Case> cases = {
      {"text", withSample(qox::structs::DataMessage::STRING, Text("40001")), 15,
       "Robot arm-1 answered the request to open text without a port"},
      {"empty", [](const Message& r) { return qox_test::OpenModalityReply(r, {}); }, 15,
       "Robot arm-1 answered the request to open empty without a port"},
      {"wide", [](const Message& r) { return qox_test::OpenModalityReply(r, {65536 + 80}); }, 15,
       "Robot arm-1 answered the request to open wide with port 65616, outside 1-65535"},
      {"zero", [](const Message& r) { return qox_test::OpenModalityReply(r, {0}); }, 15,
       "Robot arm-1 answered the request to open zero with port 0, outside 1-65535"},
      {"garbage",
       [](const Message& r) {
         Message reply = qox_test::OpenModalityReply(r, {});
         reply.set_data("\xff\xff\xff");
         return reply;
       },
       12, ""},
      {"badarray", withSample(qox::structs::DataMessage::INT64ARR, "\x08"), 12, ""},
  };
  // Picks the bad reply by the modality name in the request. A name outside the table, such as
  // "motor", gets a real port, so one stub serves both the failures and the good open at the end.
  stub_.OnSupervisorRequest([this, &cases](const Message& request) -> std::optional<Message> {
    const std::string name = qox_test::RequestedModality(request);
    for (const Case& c : cases)
      if (name == c.name) return c.reply(request);
    return qox_test::OpenModalityReply(request, {stub_.OpenModalityPort(name)});
  });
  StartAndSetUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = robot_.OpenModality(OpenRequest(c.name), "reliable");
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->success());
    EXPECT_EQ(e->code(), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(e->description(), c.text);
    }
    EXPECT_FALSE(robot_.CheckModalityOpen(c.name));
    // A failed open never reaches the manager, so there is nothing to close and the manager
    // answers that the channel is not open.
    ExpectError(robot_.CloseModality(c.name), 32, "Channel " + c.name + " not open");
  }
  // The supervisor stays in step: a good open still works.
  ASSERT_EQ(robot_.OpenModality(OpenRequest("motor"), "reliable"), nullptr);
  EXPECT_TRUE(robot_.CheckModalityOpen("motor"));
  // Six failed opens and one good one make seven requests. Each failed open had already read its
  // own reply, so no stale answer was left for the "motor" request to pick up.
  EXPECT_EQ(stub_.SupervisorRequests().size(), cases.size() + 1);
}

TEST_F(RobotLocalTest, TheRobotEndingTheSupervisorFailsTheOpen) {
  stub_.OnSupervisorRequest([](const Message&) -> std::optional<Message> { return std::nullopt; });
  StartAndSetUp();
  // Stop must find an established connection to end, so the test first waits until the stub has
  // counted it.
  ASSERT_TRUE(WaitUntil([&] { return stub_.SupervisorConnections() == 1; }));
  stub_.Stop();  // ends the supervisor connection from the robot's side
  Error e = robot_.OpenModality(OpenRequest("motor"), "reliable");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->success());
  // Depending on timing the send or the read notices the end first.
  EXPECT_TRUE(e->code() == 28 || e->code() == 29 || e->code() == 31) << orvane_error::ToString(e);
}

TEST_F(RobotLocalTest, SamplesGoOutEncodedAndComeInAsSent) {
  StartAndSetUp();
  ASSERT_EQ(robot_.OpenModality(OpenRequest("motor"), "reliable"), nullptr);
  ASSERT_EQ(robot_.OpenModality(OpenRequest("proprioception"), "reliable"), nullptr);
  // Both modalities are open, but a tracker is made only for names listed among the robot's output
  // modalities.
  EXPECT_EQ(robot_.TrackedModalities(), std::vector<std::string>{"proprioception"});

  qox::data::MotorSample motor;
  motor.set_controlmode(qox::data::MotorSample::USE_DIRECT_JOINTS);
  qox::structs::DataMessage sample;
  sample.set_data_type(qox::structs::DataMessage::MOTOR);
  sample.set_data(motor.SerializeAsString());
  // This timestamp must not reach the robot: SetModality replaces it with the compensated host
  // timestamp, so 123456789 arrives instead of 5.
  sample.set_timestamp(5);
  ASSERT_EQ(robot_.SetModality("motor", sample, 123456789, false), nullptr);
  std::vector<Message> got = stub_.WaitMessages("motor", 1, kWaitMs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].senderid(), kRobotId);
  EXPECT_EQ(got[0].receiverid(), kRobotId);
  EXPECT_EQ(got[0].action(), 11u);
  EXPECT_EQ(got[0].clienttype(), 2u);
  qox::structs::DataMessage sent;
  ASSERT_TRUE(sent.ParseFromString(got[0].data()));
  EXPECT_EQ(sent.data_type(), qox::structs::DataMessage::MOTOR);
  EXPECT_EQ(sent.timestamp(), 123456789);  // the host's time, offset 0
  qox::data::MotorSample arrived;
  ASSERT_TRUE(arrived.ParseFromString(sent.data()));
  EXPECT_EQ(arrived.controlmode(), qox::data::MotorSample::USE_DIRECT_JOINTS);
  EXPECT_FALSE(arrived.workspacereceived());

  // A payload that is not its type is refused before anything is sent.
  sample.set_data("\xff");
  // The encoder runs before the message is built or the manager is asked, so a bad payload gives a
  // parse error even though "motor" is open.
  Error bad = robot_.SetModality("motor", sample, 1, false);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->code(), 12);
  sample.set_data_type(qox::structs::DataMessage::STRING);
  sample.set_data(Text("hello"));
  // "speech" was never opened. The payload has to be valid here, because the encoder would
  // otherwise fail first with code 12 and hide the manager's answer.
  ExpectError(robot_.SetModality("speech", sample, 1, false), 32, "Channel speech not open");

  // Received samples reach the caller as the robot sent them, bytes included.
  const std::string raw("\x01\x02\xff\x00 not decoded", 17);
  // These bytes are no valid image, which does not matter: GetModality parses only the outer
  // DataMessage and hands its data on untouched.
  ASSERT_TRUE(stub_.Send("proprioception", FromRobot(qox::structs::DataMessage::IMAGE, raw, 42)));
  DataMessagePtr received;
  ASSERT_TRUE(WaitUntil([&] {
    auto [s, err] = robot_.GetModality("proprioception", kLocalGetModalityTries);
    received = s;
    return s != nullptr;
  }));
  EXPECT_EQ(received->data_type(), qox::structs::DataMessage::IMAGE);
  // Compares all 17 bytes, including the zero in fourth place, so a copy that stopped at a zero
  // byte would fail here.
  EXPECT_EQ(received->data(), raw);
  EXPECT_EQ(received->timestamp(), 42);
  auto [none, noData] = robot_.GetModality("proprioception", kLocalGetModalityTries);
  EXPECT_EQ(none, nullptr);
  ExpectError(noData, 54, "Get modality no data");

  // Data that is no DataMessage: code 12, and the next message still comes.
  Message junk = FromRobot(qox::structs::DataMessage::STRING, "", 0);
  // Replaces the whole serialized DataMessage, not just its payload. The outer message still
  // arrives intact, and the failure comes up only when GetModality parses its data.
  junk.set_data("\xff\xff");
  ASSERT_TRUE(stub_.Send("proprioception", junk));
  ASSERT_TRUE(stub_.Send("proprioception", FromRobot(qox::structs::DataMessage::STRING, Text("after"), 43)));
  Error junkErr;
  ASSERT_TRUE(WaitUntil([&] {
    junkErr = robot_.GetModality("proprioception", kLocalGetModalityTries).second;
    // Code 54 only means that nothing has arrived yet, so polling goes on until a different
    // failure appears.
    return junkErr && junkErr->code() != 54;
  }));
  ExpectError(junkErr, 12, "cannot parse qox.structs.DataMessage: invalid wire-format data");
  // Unlike the polled reads above, this is a single call with -1 attempts, so that one call has to
  // bring the message.
  auto [after, afterErr] = robot_.GetModality("proprioception", -1);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->timestamp(), 43);
}

TEST_F(RobotLocalTest, TheLastMessageBeforeTheRobotsEndIsDeliveredThenTheEnd) {
  StartAndSetUp();
  ASSERT_EQ(robot_.OpenModality(OpenRequest("proprioception"), "reliable"), nullptr);
  ASSERT_TRUE(stub_.Send("proprioception", FromRobot(qox::structs::DataMessage::STRING, Text("last"), 9)));
  // Closing right after the send makes the message and the end of the connection arrive close
  // together, the case in which a read can report both at once.
  stub_.CloseModality("proprioception");
  // The end is known once the receive loop has read past the message.
  ASSERT_TRUE(WaitUntil([&] { return robot_.ReceiveEnded("proprioception"); }));

  DataMessagePtr last;
  ASSERT_TRUE(WaitUntil([&] {
    last = robot_.GetModality("proprioception", kLocalGetModalityTries).first;
    return last != nullptr;
  }));
  EXPECT_EQ(last->timestamp(), 9);
  auto [none, eof] = robot_.GetModality("proprioception", kLocalGetModalityTries);
  EXPECT_EQ(none, nullptr);
  // When a read returns the message together with the failure, the session keeps the failure and
  // gives it to the next call that finds no message. Either way the caller sees the sample first
  // and then "EOF".
  ExpectError(eof, 31, "EOF");
  // The end is reported once. Taking the pending failure also erases it, so later calls find just
  // an empty modality.
  ExpectError(robot_.GetModality("proprioception", kLocalGetModalityTries).second, 54, "Get modality no data");
}

TEST_F(RobotLocalTest, OpenTwiceCloseAndOpenAgain) {
  StartAndSetUp();
  ASSERT_EQ(robot_.OpenModality(OpenRequest("motor"), "reliable"), nullptr);
  // An open of a live modality returns SuccessError(), where the first open returned null. Callers
  // have to accept both as success.
  EXPECT_EQ(robot_.OpenModality(OpenRequest("motor"), "reliable"), orvane_error::SuccessError());
  EXPECT_TRUE(Logged("modalityName: \"motor\" modality already open"));
  // The second open returned before it built a request, so the robot saw only the first.
  EXPECT_EQ(stub_.SupervisorRequests().size(), 1u);

  EXPECT_EQ(robot_.CloseModality("motor"), nullptr);
  EXPECT_TRUE(Logged("Closing motor modality for robot arm-1"));
  EXPECT_TRUE(stub_.WaitModalityEnded("motor", kWaitMs));
  EXPECT_FALSE(robot_.CheckModalityOpen("motor"));
  // The first close made the manager drop the name, so a second close is an error and not a
  // repeated success.
  ExpectError(robot_.CloseModality("motor"), 32, "Channel motor not open");
  EXPECT_EQ(stub_.SupervisorRequests().size(), 1u);  // nothing is sent to the robot on close

  // The manager forgot it: a new request and a new connection.
  ASSERT_EQ(robot_.OpenModality(OpenRequest("motor"), "reliable"), nullptr);
  EXPECT_EQ(stub_.SupervisorRequests().size(), 2u);
  // The stub counts connections over its lifetime, so 2 means that a second one was made, not that
  // two are open.
  ASSERT_TRUE(WaitUntil([&] { return stub_.Connections("motor") == 2; }));
  EXPECT_TRUE(robot_.CheckModalityOpen("motor"));
}

TEST_F(RobotLocalTest, AModalityTheRobotEndedCountsAsClosedAndOpensAfresh) {
  StartAndSetUp();
  ASSERT_EQ(robot_.OpenModality(OpenRequest("motor"), "reliable"), nullptr);
  stub_.CloseModality("motor");
  // The host is told it is closed (the client API then refuses sets with its
  // not-opened answer) rather than sending into nothing.
  ASSERT_TRUE(WaitUntil([&] { return !robot_.CheckModalityOpen("motor"); }));

  // Opened again: the robot is asked again and a new connection is made.
  ASSERT_EQ(robot_.OpenModality(OpenRequest("motor"), "reliable"), nullptr);
  // The manager still held the dead modality. OpenModality found it held but not up, closed it and
  // asked the robot again, instead of answering that it was already open.
  EXPECT_EQ(stub_.SupervisorRequests().size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return stub_.Connections("motor") == 2; }));
  EXPECT_TRUE(robot_.CheckModalityOpen("motor"));

  // Ended again and closed by the host: nothing to report, and released.
  stub_.CloseModality("motor");
  ASSERT_TRUE(WaitUntil([&] { return !robot_.CheckModalityOpen("motor"); }));
  // A modality that is held but has ended is released and answered with null. The next close no
  // longer finds it and fails, which shows that the release took place.
  EXPECT_EQ(robot_.CloseModality("motor"), nullptr);
  ExpectError(robot_.CloseModality("motor"), 32, "Channel motor not open");
}

TEST_F(RobotLocalTest, DisconnectClosesEverythingAndLeavesNoThread) {
  // Taken before the stub and the session exist, so the threads of both count as extra until they
  // are gone.
  const int before = BaselineThreadCount();
  {
    LocalRobotStub stub;
    ASSERT_TRUE(stub.StartOnOwnAddress(kLocalSupervisorPort));
    RobotLocal robot;
    ASSERT_EQ(robot.Setup({}, kRobotId, Details(stub.Address()), {}, nullptr, {}), orvane_error::SuccessError());
    for (const char* name : {"motor", "proprioception", "speech"})
      ASSERT_EQ(robot.OpenModality(OpenRequest(name), "reliable"), nullptr) << name;
    EXPECT_TRUE(robot.GetOpenModalities().empty());

    EXPECT_EQ(robot.Disconnect(), orvane_error::SuccessError());
    EXPECT_TRUE(Logged("Disconnecting robot arm-1"));
    EXPECT_TRUE(Logged("Closing Local Modality Manager"));
    for (const char* name : {"motor", "proprioception", "speech"})
      EXPECT_TRUE(stub.WaitModalityEnded(name, kWaitMs)) << name;
    EXPECT_TRUE(stub.WaitSupervisorsEnded(1, kWaitMs));

    // After the disconnect every operation answers without touching the robot.
    EXPECT_FALSE(robot.CheckModalityOpen("motor"));
    // Setup did succeed, so it is the disconnected flag that refuses this open. SetModality and
    // GetModality do not look at that flag; their code 32 comes from the closed manager.
    ExpectError(robot.OpenModality(OpenRequest("motor"), "reliable"), 34, "channel not connected");
    ExpectError(robot.SetModality("motor", {}, 1, false), 32, "Channel motor not open");
    ExpectError(robot.GetModality("motor", 5).second, 32, "Channel motor not open");
    EXPECT_EQ(robot.Disconnect(), orvane_error::SuccessError());
    // The three opens before the disconnect account for all requests; the refused one sent
    // nothing.
    EXPECT_EQ(stub.SupervisorRequests().size(), 3u);

    // Only the stub's own threads remain while the session object still lives.
    stub.Stop();
    // The session object is still in scope, so its threads must have ended in Disconnect and not
    // in its destructor.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; })) << ThreadCount() << " vs " << before;
  }
}

TEST_F(RobotLocalTest, DroppingASessionWithoutDisconnectClosesItToo) {
  ASSERT_TRUE(stub_.StartOnOwnAddress(kLocalSupervisorPort));
  {
    // The inner scope destroys the session while the fixture's stub keeps running, so the stub can
    // observe both connections end. The destructor drops the manager before the supervisor.
    RobotLocal robot;
    ASSERT_EQ(robot.Setup({}, kRobotId, Details(stub_.Address()), {}, nullptr, {}), orvane_error::SuccessError());
    ASSERT_EQ(robot.OpenModality(OpenRequest("motor"), "reliable"), nullptr);
  }
  EXPECT_TRUE(stub_.WaitModalityEnded("motor", kWaitMs));
  EXPECT_TRUE(stub_.WaitSupervisorsEnded(1, kWaitMs));
}

}  // namespace
}  // namespace orvane
