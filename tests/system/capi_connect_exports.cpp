// Connecting local robots through the exported C functions, linked into the
// test: the fake cloud for the logins, the companion hub for the robot list and
// the availability re-check, and a robot stub on a loopback address of its own.
// The attempt rules (stop codes, retries) use sessions whose Connect answers as
// scripted; everything else about them is a real local session.
#include <dirent.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi/client.h"
#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/test_log_environment.h"
#include "fixtures/hub/local_http_fixture.h"
#include "fixtures/robots/local_peer.h"
#include "orvane/robot_local.h"
#include "orvane_perf/log.h"
#include "qox_client.h"
#include "qox_client_sdk.pb.h"
#include "qox_data.pb.h"
#include "qox_data_motor.pb.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Message = qox::message::OrvaneMessage;
using orvane_error::Error;

// Longest time the tests wait for the robot stub to see a message or the end of a connection.
constexpr int kWaitMs = 5000;
// Written to the settings as the pause between connect attempts, and reused as the lower bound in
// the timing check. The log line "Attempting again in 5 seconds..." is fixed text and does not
// follow this value.
constexpr int kRetryWaitMs = 100;
// Many expected texts spell this id out, such as "Robot with id lan-1 has not been connected", so
// changing it means changing those too.
const char kRobotId[] = "lan-1";

using qox_test::BaselineThreadCount;
using qox_test::WaitUntil;
int ThreadCount() { return static_cast<int>(qox_test::ThreadCount()); }

// A request as the host hands it over; the bytes live in `keep`.
CMessage In(const google::protobuf::Message& m, std::string& keep) {
  // The returned struct only points into `keep`, so `keep` must stay alive and unchanged until the
  // exported call has returned. Two requests in use at once need two strings.
  keep = m.SerializeAsString();
  return CMessage{keep.size(), keep.data()};
}

template <typename T>
T Out(CMessage m) {
  // The length comes from the struct, so zero bytes inside the reply do no harm. A reply that does
  // not parse is recorded as a failure, and the test goes on with whatever was filled in.
  T reply;
  EXPECT_TRUE(reply.ParseFromArray(m.data, static_cast<int>(m.len)));
  return reply;
}

qox::common::Error Answer(CMessage m) { return Out<qox::common::Error>(m); }

// Compares all three fields exactly. The checks are non-fatal, so a wrong answer shows every
// difference at once.
void ExpectAnswer(const qox::common::Error& e, bool success, int32_t code, const std::string& text) {
  EXPECT_EQ(e.success(), success) << e.ShortDebugString();
  EXPECT_EQ(e.code(), code) << e.ShortDebugString();
  EXPECT_EQ(e.description(), text);
}

void ExpectSuccess(const qox::common::Error& e) { ExpectAnswer(e, true, 0, ""); }

// Counts matches that do not overlap, since each search resumes behind the last hit: "aa" is found
// twice in "aaaa". `part` must not be empty, or the search would never advance.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A real local session whose Connect answers from a script.
class ScriptedConnect : public orvane::Robot {
 public:
  // A null error means there is no script for this session, and Connect goes through to the real
  // one.
  explicit ScriptedConnect(Error connect) : mConnect(std::move(connect)) {}

  bool CheckModalityOpen(const std::string& n) override { return mReal.CheckModalityOpen(n); }
  Error CloseModality(const std::string& n) override { return mReal.CloseModality(n); }
  // A scripted error is returned without touching the real session, so the supervisor connection
  // that Setup opened is still there. The client has to let go of it, which the attempts test
  // counts at the robot stub.
  Error Connect() override { return mConnect ? mConnect : mReal.Connect(); }
  Error Disconnect() override { return mReal.Disconnect(); }
  std::string GetID() override { return mReal.GetID(); }
  std::pair<orvane::DataMessagePtr, Error> GetModality(const std::string& n, int64_t a) override {
    return mReal.GetModality(n, a);
  }
  std::vector<std::string> GetOpenModalities() override { return mReal.GetOpenModalities(); }
  std::shared_ptr<const qox::robot::Robot> GetRobotDetails() override { return mReal.GetRobotDetails(); }
  orvane_transport::IChannel* GetSupervisor() override { return mReal.GetSupervisor(); }
  Error OpenModality(const qox::sdk::OpenModalityProto& r, const std::string& rel) override {
    return mReal.OpenModality(r, rel);
  }
  void PlaybackRecording(const std::string& n) override { mReal.PlaybackRecording(n); }
  void RecordSample(const qox::data::MotorSample& s) override { mReal.RecordSample(s); }
  void SetAudioPlaybackFrame(const qox::data::AudioSamples& s) override { mReal.SetAudioPlaybackFrame(s); }
  void SetID(const std::string& id) override { mReal.SetID(id); }
  Error SetModality(const std::string& n, qox::structs::DataMessage s, int64_t t, bool f) override {
    return mReal.SetModality(n, std::move(s), t, f);
  }
  void SetRobotDetails(const qox::robot::Robot& d) override { mReal.SetRobotDetails(d); }
  Error SetTexturePtr(int i, std::span<uint8_t> m, int c) override { return mReal.SetTexturePtr(i, m, c); }
  // Forwarded to the real session, which dials the robot's supervisor port here. This is why the
  // stub sees one connection per session even when Connect is scripted to fail.
  Error Setup(const qox::sdk::ModuleConfig& c, const std::string& id, const qox::robot::Robot& d,
              const qox::sdk::UserDetails& u, std::shared_ptr<orvane_transport::WSInfo> w,
              const qox::sdk::LoginProto& l) override {
    return mReal.Setup(c, id, d, u, std::move(w), l);
  }
  // The four audio calls do nothing, so a session under test never starts capture or playback.
  void StartAudioCapture() override {}
  void StartAudioPlayback() override {}
  void StopAudioCapture() override {}
  void StopAudioPlayback() override {}

 private:
  Error mConnect;
  orvane::RobotLocal mReal;
};

class ConnectExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud has to be up before the settings are written, because they are made from the
    // running server. A failed start ends the test here.
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud"}));
    // Must happen before SetupGo and LoginUserGo are called. The short retry wait keeps three
    // failed attempts at about 0.3 s.
    qox_test::WriteCloudSettings(home_.path(), cloud_,
                                 {{"connect_retry_wait_ms", kRetryWaitMs}, {"local_http_timeout_ms", 3000}});
  }
  void TearDown() override {
    // The client is shared by the whole process, so each test has to leave it closed and without a
    // session factory. A factory left behind would hold references to locals of a finished test.
    CloseClientInterfaceGo();
    capi::TheClient().SetSessionFactoryForTesting({});
  }

  // The hub lists one local robot at `address`.
  void StartHub(const std::string& address) {
    // "motor" is listed as input and "proprioception" as output. The end-to-end test depends on
    // this split when it expects a set on "proprioception" to be refused.
    json robot = {{"robot_id", kRobotId},
                  {"name", "Lan"},
                  {"robot_state", {{"available", true}, {"NetworkMode", "local"}, {"IP", address}}},
                  {"robot_config", {{"input_modalities", {"motor"}}, {"output_modalities", {"proprioception"}}}}};
    ASSERT_TRUE(hub_.Start({.port = qox_test::kHubPort,
                            .body = json{{"robots", {robot}}}.dump(),
                            .dir = home_.path() / "hub"}));
  }

  // Setup, login and the hub's robot list; the list must hold the robot.
  void SetUpAndList(const std::string& address) {
    // One buffer per request, as each CMessage points into its own string.
    std::string a, b, c;
    qox::sdk::SetupClientProto setup;
    setup.set_logdir("connect");
    setup.mutable_audio_params()->add_backends("notinternal");
    ExpectSuccess(Answer(SetupGo(In(setup, a))));
    qox::sdk::LoginProto login;
    login.set_username("ann@example.test");
    login.set_password("s3cret");
    ExpectSuccess(Answer(LoginUserGo(In(login, b))));
    qox::sdk::GetRobotsProtoRequest request;
    // Asks for the hub's list instead of a search of the local network or the cloud's list.
    request.set_systrayrobot(true);
    auto robots = Out<qox::sdk::GetRobotsProtoReply>(GetRobotsGo(In(request, c)));
    // A fatal check only leaves this helper; the calling test carries on and will then fail at its
    // connect.
    ASSERT_EQ(robots.robots_size(), 1);
    EXPECT_EQ(robots.robots(0).robot_id(), kRobotId);
    EXPECT_EQ(robots.robots(0).robot_state().networkmode(), "local");
    EXPECT_EQ(robots.robots(0).robot_state().ip(), address);
  }

  // Sends just the id, the availability and the network mode. The robot's address and name are
  // left out, so the ones seen in later errors and log lines come from the hub's list, which the
  // client reads again during the connect.
  static qox::common::Error Connect() {
    qox::sdk::ChosenRobotProto chosen;
    chosen.mutable_chosenone()->set_robot_id(kRobotId);
    // The host's own copy has to say available, or the connect is refused before any session is
    // made.
    chosen.mutable_chosenone()->mutable_robot_state()->set_available(true);
    chosen.mutable_chosenone()->mutable_robot_state()->set_networkmode("local");
    std::string keep;
    return Answer(ConnectGo(In(chosen, keep)));
  }

  static qox::common::Error Open(const std::string& name) {
    qox::sdk::OpenModalityProto request;
    request.set_modalityname(name);
    std::string keep;
    return Answer(OpenModalityGo(kRobotId, In(request, keep)));
  }

  static qox::common::Error Set(const std::string& name, int dataType, const std::string& payload) {
    // The copy gives the C struct a pointer into a writable string that lives until the call has
    // returned. An empty payload is passed with length 0.
    std::string bytes = payload;
    return Answer(SetModalityGo(kRobotId, name.c_str(), dataType, CMessage{bytes.size(), bytes.data()}));
  }

  static qox::sdk::GetModalityProto Get(const std::string& name, bool blocking) {
    return Out<qox::sdk::GetModalityProto>(GetModalityGo(kRobotId, name.c_str(), blocking ? 1 : 0));
  }

  // Blocking gets until a sample comes: one blocking get waits only about
  // 0.1 s, which a loaded machine may need for a message's way over loopback.
  static qox::sdk::GetModalityProto GetArrived(const std::string& name) {
    // Code 54 is the "no data" answer. Any other code ends the loop, errors included, so callers
    // must still check the error. After a timeout the last reply carries 54 and fails that check.
    qox::sdk::GetModalityProto reply;
    WaitUntil([&] {
      reply = Get(name, true);
      return reply.error().code() != 54;
    });
    return reply;
  }

  // Members are destroyed in reverse order: the hub goes before its port lock is released, and the
  // home directory goes last because both servers keep their files below it.
  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  // The hub's port is fixed: tests that serve it take turns, machine-wide.
  qox_test::PortLock hubLock_{qox_test::kHubPort};
  qox_test::HttpServer hub_;
};

TEST_F(ConnectExportsTest, LocalRobotEndToEnd) {
  // Taken after SetUp, so whatever the cloud fixture runs is already counted. The robot stub and
  // the hub start later and must be stopped before the final comparison.
  const int before = BaselineThreadCount();
  qox_test::LocalRobotStub robot;
  // Makes the stub send each modality message back, which the later get on "motor" relies on.
  robot.EchoModalities(true);
  // The port is fixed by the local session, so the stub gets an address of its own instead. It
  // must be started before StartHub, which publishes that address.
  ASSERT_TRUE(robot.StartOnOwnAddress(orvane::kLocalSupervisorPort));
  StartHub(robot.Address());
  SetUpAndList(robot.Address());

  ExpectSuccess(Connect());
  // The request carried no name, so "Lan" shows that the client took the robot's details from the
  // hub's list.
  EXPECT_NE(orvane_perf::CurrentLogCopy().find("Successfully connected to Lan"), std::string::npos);
  ExpectSuccess(Open("motor"));
  ExpectSuccess(Open("proprioception"));

  // Host to robot: the motor command arrives as the robot's peer expects it.
  qox::data::MotorSample motor;
  motor.set_controlmode(qox::data::MotorSample::USE_DIRECT_JOINTS);
  ExpectSuccess(Set("motor", qox::structs::DataMessage::MOTOR, motor.SerializeAsString()));
  std::vector<Message> sent = robot.WaitMessages("motor", 1, kWaitMs);
  // Fatal, because the lines below index the first message.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].senderid(), kRobotId);
  EXPECT_EQ(sent[0].action(), 11u);
  qox::structs::DataMessage sample;
  ASSERT_TRUE(sample.ParseFromString(sent[0].data()));
  EXPECT_EQ(sample.data_type(), qox::structs::DataMessage::MOTOR);
  // The host passes no timestamp to SetModalityGo, so a positive value means the client stamped
  // the sample itself.
  EXPECT_GT(sample.timestamp(), 0);
  // Output modalities take nothing from the host.
  ExpectAnswer(Set("proprioception", qox::structs::DataMessage::PROPRIOCEPTION, ""), false, 22,
               "Cannot set modality proprioception for robot lan-1 -  modality is not present or modality is not "
               "input but output");

  // Robot to host: what the robot sends comes back as sent; the echo of the
  // motor command as well.
  qox::data::ProprioceptionSample joints;
  joints.set_workspacebytearray("not a workspace");
  qox::structs::DataMessage fromRobot;
  fromRobot.set_data_type(qox::structs::DataMessage::PROPRIOCEPTION);
  fromRobot.set_data(joints.SerializeAsString());
  // A small value that no clock would give: reading 77 back shows that the robot's own timestamp
  // is kept.
  fromRobot.set_timestamp(77);
  // The robot's message has three layers: the sample is serialized into a DataMessage, and that
  // into the OrvaneMessage that travels. The get hands back the middle layer.
  Message wrapped;
  wrapped.set_senderid(kRobotId);
  wrapped.set_action(11);
  wrapped.set_data(fromRobot.SerializeAsString());
  ASSERT_TRUE(robot.Send("proprioception", wrapped));
  auto got = GetArrived("proprioception");
  ExpectSuccess(got.error());
  EXPECT_EQ(got.sample().data_type(), qox::structs::DataMessage::PROPRIOCEPTION);
  EXPECT_EQ(got.sample().data(), fromRobot.data());  // not decoded on the local path
  EXPECT_EQ(got.sample().timestamp(), 77);
  auto echo = GetArrived("motor");
  ExpectSuccess(echo.error());
  EXPECT_EQ(echo.sample().data(), sample.data());
  // Nothing waiting: "no data", and the modality stays open.
  ExpectAnswer(Get("proprioception", false).error(), false, 54, "Get modality no data");
  // The same message again: it only arrives if the empty get before it left the modality open.
  ASSERT_TRUE(robot.Send("proprioception", wrapped));
  ExpectSuccess(GetArrived("proprioception").error());

  // The client receives a pointer to this array, which outlives both the disconnect and the
  // closing of the client further down.
  uint8_t texture[64] = {};
  ExpectSuccess(Answer(UpdateTextureGo(kRobotId, 3, texture, sizeof texture, 0)));

  // Closes only this modality. The set that follows is refused with code 22, the code of the
  // output-only refusal above, so only the text tells the two apart.
  ExpectSuccess(Answer(CloseModalityGo(kRobotId, "motor")));
  EXPECT_TRUE(robot.WaitModalityEnded("motor", kWaitMs));
  ExpectAnswer(Set("motor", qox::structs::DataMessage::MOTOR, motor.SerializeAsString()), false, 22,
               "Cannot set modality motor for robot lan-1 -  modality has not been opened");

  // "proprioception" was never closed by the host, so its end at the robot shows that a disconnect
  // closes open modalities along with the supervisor connection.
  ExpectSuccess(Answer(DisconnectGo(kRobotId)));
  EXPECT_TRUE(robot.WaitModalityEnded("proprioception", kWaitMs));
  EXPECT_TRUE(robot.WaitSupervisorsEnded(1, kWaitMs));
  ExpectAnswer(Answer(DisconnectGo(kRobotId)), false, 9, "Robot with id lan-1 has not been connected");

  // Connected again, then closing the client disconnects it.
  ExpectSuccess(Connect());
  ExpectSuccess(Open("motor"));
  // The stub's counters run over the whole test: the first open of "motor" was connection 1, this
  // one is 2. The same holds for the two ended supervisors below.
  EXPECT_TRUE(WaitUntil([&] { return robot.Connections("motor") == 2; }));
  // No DisconnectGo comes first, so the close alone has to end both connections. TearDown calls it
  // a second time on the closed client.
  CloseClientInterfaceGo();
  EXPECT_TRUE(robot.WaitModalityEnded("motor", kWaitMs));
  EXPECT_TRUE(robot.WaitSupervisorsEnded(2, kWaitMs));
  EXPECT_EQ(robot.SupervisorRequests().size(), 3u);

  // Both were started after the baseline was taken. The count is then polled, as threads may need
  // a moment to end.
  robot.Stop();
  hub_.Stop();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; })) << ThreadCount() << " threads, " << before
                                                                   << " before";
}

TEST_F(ConnectExportsTest, SetupFailureEndsTheConnectAtOnce) {
  // Nothing listens on the robot's supervisor port.
  const std::string address = qox_test::RandomLoopbackAddress();
  // The hub reports the robot as available, so the availability re-check passes and the failure
  // comes from the dial itself.
  StartHub(address);
  SetUpAndList(address);
  const qox::common::Error e = Connect();
  EXPECT_FALSE(e.success());
  EXPECT_EQ(e.code(), 26);
  // Searching backwards from position 0 tests for a prefix. The system's reason after the last
  // colon is left open. The port is spelled out here and has to match
  // orvane::kLocalSupervisorPort.
  EXPECT_EQ(e.description().rfind("Failed to dial " + address + ":1567 : ", 0), 0u) << e.description();
  const std::string log = orvane_perf::CurrentLogCopy();
  // One setup error and no attempt lines: a failure in Setup is not retried, unlike most failures
  // of Connect.
  EXPECT_EQ(Count(log, "Error setting up transport for robot lan-1 : Failed to dial " + address), 1u);
  EXPECT_EQ(Count(log, "Connection Attempt"), 0u);
  EXPECT_EQ(Count(log, "Attempting again in 5 seconds..."), 0u);
  ExpectAnswer(Answer(DisconnectGo(kRobotId)), false, 9, "Robot with id lan-1 has not been connected");
}

TEST_F(ConnectExportsTest, AttemptsStopCodesAndRetries) {
  qox_test::LocalRobotStub robot;
  ASSERT_TRUE(robot.StartOnOwnAddress(orvane::kLocalSupervisorPort));
  StartHub(robot.Address());
  SetUpAndList(robot.Address());

  struct Case {
    std::string name;
    // The length of this list is also the number of sessions the client is expected to make.
    std::vector<Error> connects;  // per attempt; none: success
    bool connected;
    int32_t code;
    std::string text;
    // Failed attempts that are logged and followed by a wait. A stop code ends the connect without
    // such a line, so those cases expect 0 although one attempt failed.
    int attemptLines;
  };
  auto fail = [](int32_t code, const std::string& text) {
    return orvane_error::WrapCustom(orvane_error::Code{code}, text);
  };
  // Codes 50, 44 and 47 end the connect at once, while 41 and 29 lead to another attempt, up to
  // three in all. When all three fail, the last error is the answer: "third", not "first".
  const std::vector<Case> cases = {
      {"stop 50", {fail(50, "error starting a new encoder")}, false, 50, "error starting a new encoder", 0},
      {"stop 44", {fail(44, "robot busy")}, false, 44, "robot busy", 0},
      {"stop 47", {fail(47, "no frame")}, false, 47, "no frame", 0},
      {"three 41", {fail(41, "first"), fail(41, "second"), fail(41, "third")}, false, 41, "third", 3},
      {"second works", {fail(29, "read failed"), nullptr}, true, 0, "", 1},
  };
  // The stub's counters are never reset, so the expected totals add up over the cases: 1, 2, 3, 6
  // and 8.
  int sessionsSoFar = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0;
    // The factory captures `made` and `c` by reference, so it may only be called within this
    // round. The next round replaces it before connecting, and so does the code after the loop.
    capi::TheClient().SetSessionFactoryForTesting([&](const std::string& mode) -> std::shared_ptr<orvane::Robot> {
      EXPECT_EQ(mode, "local");
      // Each attempt asks for a new session, and the call number picks its scripted result. One
      // attempt too many would get a null script and connect, which the checks on the answer and
      // on `made` then catch.
      const size_t i = static_cast<size_t>(made++);
      return std::make_shared<ScriptedConnect>(i < c.connects.size() ? c.connects[i] : nullptr);
    });
    // The log keeps growing over the cases, so only the part written after this point belongs to
    // the current one.
    const size_t logStart = orvane_perf::CurrentLogCopy().size();
    const auto start = std::chrono::steady_clock::now();
    const qox::common::Error e = Connect();
    const auto took = std::chrono::steady_clock::now() - start;
    ExpectAnswer(e, c.connected, c.code, c.text);
    EXPECT_EQ(made, static_cast<int>(c.connects.size()));
    const std::string log = orvane_perf::CurrentLogCopy().substr(logStart);

    EXPECT_EQ(Count(log, "Connection Attempt "), static_cast<size_t>(c.attemptLines));
    EXPECT_EQ(Count(log, "Attempting again in 5 seconds..."), static_cast<size_t>(c.attemptLines));
    for (int n = 1; n <= c.attemptLines; ++n) {
      // Attempts are numbered from 1 in the log but from 0 in the script.
      const Error& f = c.connects[static_cast<size_t>(n - 1)];
      EXPECT_EQ(Count(log, "Connection Attempt " + std::to_string(n) + " of 3: Error connecting to robot lan-1 : " +
                               f->description()),
                1u);
    }
    // Every failed attempt waited, the third as well.
    if (c.attemptLines > 0) {
      // 300 ms for three failures and 100 ms for one. Only a lower bound is checked, so a slow
      // machine cannot break it.
      EXPECT_GE(took, std::chrono::milliseconds(kRetryWaitMs * c.attemptLines));
    }

    // Every session but the connected one has let go of its connection, the
    // one that ended on a stop code included.
    sessionsSoFar += made;
    // In the last case 8 sessions were made and 7 must have ended before the disconnect; the
    // disconnect then ends the eighth.
    const int stillOpen = c.connected ? 1 : 0;
    EXPECT_TRUE(WaitUntil([&] {
      return robot.SupervisorConnections() == sessionsSoFar && robot.SupervisorsEnded() == sessionsSoFar - stillOpen;
    })) << robot.SupervisorsEnded() << " of " << robot.SupervisorConnections() << " ended";
    if (c.connected) {
      ExpectSuccess(Answer(DisconnectGo(kRobotId)));
    } else {
      ExpectAnswer(Answer(DisconnectGo(kRobotId)), false, 9, "Robot with id lan-1 has not been connected");
    }
    // All connections must be gone before the next case, or its totals would be off from the
    // start.
    EXPECT_TRUE(robot.WaitSupervisorsEnded(sessionsSoFar, kWaitMs));
  }

  // A network mode without a session kind.
  capi::TheClient().SetSessionFactoryForTesting([](const std::string&) { return nullptr; });
  // A factory that returns null ends the connect with code 25, and the text names the mode from
  // the chosen robot.
  ExpectAnswer(Connect(), false, 25, "No session is available for network mode local");
}

}  // namespace
