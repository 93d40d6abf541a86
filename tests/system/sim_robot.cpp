// The simulator's robot, dialled the way a client's local session dials it:
// through the library's local transport, over loopback.

#include <gtest/gtest.h>

#include <string>

#include "fixtures/common/child_process.h"
#include "orvane_transport/local/local_transport.h"
#include "qox_client_sdk.pb.h"
#include "qox_data.pb.h"
#include "qox_data_vision.pb.h"

namespace {

using orvane_transport::LocalTransport;
using qox::structs::DataMessage;

// The client side reads this long before it gives up on the robot.
constexpr double kReadSeconds = 10;

// The robot is reached over two kinds of channel. supervisor_ carries the open requests, and each
// reply names a port, which the test then dials with a LocalTransport of its own to exchange that
// modality's data.
class SimRobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, so test runs do not collide. The robot reports its
    // choice after the READY prefix, and Start returns that text for std::stoi.
    auto ready = robot_.Start({QOX_SIM_ROBOT_PATH, "--port", "0", "--robot-id", "sim-test", "--fps", "20"}, "READY ");
    ASSERT_TRUE(ready);
    port_ = static_cast<uint16_t>(std::stoi(*ready));
    // The transport calls return an error that is null on success, hence ASSERT_FALSE.
    ASSERT_FALSE(supervisor_.OpenChannel(port_, "127.0.0.1"));
  }

  // Sends an open request for `name`; the port the robot names.
  uint16_t Open(const std::string& name) {
    qox::sdk::OpenModalityProto open;
    open.set_modalityname(name);
    DataMessage sample;
    // The request is wrapped twice: the serialized OpenModalityProto travels as a STRING
    // DataMessage, which in turn is the data of the transport message. The reply is unwrapped the
    // same way, with an INT64ARR inside.
    sample.set_data_type(DataMessage::STRING);
    sample.set_data(open.SerializeAsString());
    orvane_transport::Message request;
    request.set_senderid("sim-test");
    request.set_receiverid("sim-test");
    request.set_clienttype(2);
    request.set_action(10);
    request.set_data(sample.SerializeAsString());
    // This helper returns a value, so it can use only EXPECT macros. After a failure it runs on,
    // and with no port to read it returns 0.
    EXPECT_FALSE(supervisor_.SendMessage(request));
    orvane_transport::Message reply;
    EXPECT_FALSE(supervisor_.ReadMessage(reply, kReadSeconds));
    EXPECT_EQ(reply.action(), 10u);
    EXPECT_TRUE(reply.success());
    DataMessage replySample;
    qox::data::Int64Array ports;
    EXPECT_TRUE(replySample.ParseFromString(reply.data()));
    EXPECT_EQ(replySample.data_type(), DataMessage::INT64ARR);
    EXPECT_TRUE(ports.ParseFromString(replySample.data()));
    // 0 stands for no port, so callers check for it before they dial.
    if (ports.data_size() < 1) return 0;
    return static_cast<uint16_t>(ports.data(0));
  }

  qox_test::ChildProcess robot_;
  uint16_t port_ = 0;
  LocalTransport supervisor_{"dial", "reliable"};
};

TEST_F(SimRobotTest, VisionStreamsRawI420Frames) {
  const uint16_t port = Open("vision");
  ASSERT_NE(port, 0);
  EXPECT_EQ(Open("vision"), port);  // the same modality keeps its port

  LocalTransport vision("dial", "reliable");
  ASSERT_FALSE(vision.OpenChannel(port, "127.0.0.1"));
  uint64_t lastFrame = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    orvane_transport::Message message;
    ASSERT_FALSE(vision.ReadMessage(message, kReadSeconds));
    DataMessage sample;
    ASSERT_TRUE(sample.ParseFromString(message.data()));
    ASSERT_EQ(sample.data_type(), DataMessage::IMAGE);
    qox::data::ImageSamples images;
    ASSERT_TRUE(images.ParseFromString(sample.data()));
    ASSERT_EQ(images.samples_size(), 1);
    const auto& image = images.samples(0);
    ASSERT_EQ(image.datashape_size(), 2);
    // The shape is width, then height. The size check covers a full Y plane plus two quarter-size
    // colour planes.
    const size_t w = image.datashape(0), h = image.datashape(1);
    EXPECT_EQ(image.data().size(), w * h * 3 / 2);
    EXPECT_EQ(image.compression(), qox::data::ImageSample::RAW);
    EXPECT_EQ(image.imagetype(), qox::data::ImageSample::RGB);
    // The first number is not fixed, since the stream may have begun before the dial. From the
    // second frame on, each must follow the last without a gap.
    if (i > 0) {
      EXPECT_EQ(image.framenumber(), lastFrame + 1);
    }
    lastFrame = image.framenumber();
  }
  vision.CloseChannel();
}

TEST_F(SimRobotTest, AcceptsInputModalitiesAndStreamsProprioception) {
  const uint16_t speechPort = Open("speech");
  ASSERT_NE(speechPort, 0);
  LocalTransport speech("dial", "reliable");
  ASSERT_FALSE(speech.OpenChannel(speechPort, "127.0.0.1"));
  qox::data::StringSample text;
  text.set_data("hello robot");
  DataMessage sample;
  sample.set_data_type(DataMessage::STRING);
  sample.set_data(text.SerializeAsString());
  // Data goes to the modality's own port with action 11, while open requests use action 10 on the
  // supervisor channel.
  orvane_transport::Message message;
  message.set_action(11);
  message.set_data(sample.SerializeAsString());
  EXPECT_FALSE(speech.SendMessage(message));

  const uint16_t propPort = Open("proprioception");
  ASSERT_NE(propPort, 0);
  EXPECT_NE(propPort, speechPort);
  LocalTransport prop("dial", "reliable");
  ASSERT_FALSE(prop.OpenChannel(propPort, "127.0.0.1"));
  orvane_transport::Message got;
  // Nothing is sent on this channel first: the robot streams joints as soon as a client has
  // dialled.
  ASSERT_FALSE(prop.ReadMessage(got, kReadSeconds));
  DataMessage joints;
  ASSERT_TRUE(joints.ParseFromString(got.data()));
  EXPECT_EQ(joints.data_type(), DataMessage::PROPRIOCEPTION);

  // An open without a modality name is refused with port 0.
  EXPECT_EQ(Open(""), 0);
}

}  // namespace
