// Writes the seed corpora of the fuzz targets from real encodings: the object
// stream writer's bytes, data-channel parts as a sender cuts them, the
// encoders' video samples, sealed material. Run by make_corpus.sh; its output
// is committed under corpus/.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "orvane/sample_converter.h"
#include "orvane_msgs/message.h"
#include "orvane_transport/rtc/framing.h"
#include "orvane_transport/local/object_stream.h"
#include "qox_client_sdk.pb.h"
#include "qox_data.pb.h"
#include "qox_data_audio.pb.h"
#include "qox_data_vision.pb.h"
#include "qox_robot.pb.h"
#include "fixtures/hub/secrets_fixture.h"
#include "fixtures/media/video_frames.h"

namespace fs = std::filesystem;
using orvane_msgs::DataMessage;
using orvane_msgs::Message;

namespace {

// Set once by main before the seed functions run; Write resolves each target folder against it, so
// nothing may write a seed earlier.
fs::path gRoot;

// One folder per fuzz target, one file per seed. Truncating means a rerun replaces seeds of the
// same name, while files under other names stay in place.
void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(gRoot / target);
  std::ofstream(gRoot / target / name, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// [u16 big-endian length, bytes]: the record of the framing, video and export targets.
std::string Chunk(const std::string& bytes) {
  std::string out;
  // High byte first, as the targets rebuild the length with data[pos] << 8 | data[pos + 1]: 300
  // bytes become 0x01 0x2C. Only the low 16 bits are kept, so a record must stay below 65536 bytes
  // for the length to match.
  out.push_back(static_cast<char>(bytes.size() >> 8));
  out.push_back(static_cast<char>(bytes.size() & 0xff));
  return out + bytes;
}

Message Example() {
  Message m;
  m.set_senderid("u1");
  m.set_receiverid("r1");
  m.set_clienttype(2);
  m.set_action(11);
  m.set_data(std::string("\x08\x07", 2));
  m.set_timestamp(1'000'000);
  m.set_coreversion("undefined");
  return m;
}

// Collects everything the writer emits by appending. It is never cleared, so a seed taken later
// also contains the bytes of all earlier messages.
class StringSink : public orvane_transport::StreamSink {
 public:
  orvane_error::Failure Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return orvane_error::Failure();
  }
  std::string out;
};

void ObjectStream() {
  StringSink sink;
  orvane_transport::ObjectStreamWriter writer(sink);
  (void)writer.Write(Example());
  // The leading byte is the chunk size the target reads: 0 hands the stream out whole, 3 returns
  // at most three bytes per read, so values straddle reads.
  Write("fuzz_object_stream", "first_message", std::string(1, '\0') + sink.out);
  Write("fuzz_object_stream", "first_message_chunked", std::string(1, '\3') + sink.out);
  Message reply;
  reply.set_action(10);
  reply.set_actionstate(1);
  reply.set_success(true);
  reply.set_data(std::string("\x28\x01", 2));
  reply.mutable_error()->set_success(true);
  (void)writer.Write(reply);
  // Covers values the first two messages lack: negative numbers, a frame count beyond 32 bits and
  // non-ASCII UTF-8 text.
  Message negative;
  negative.set_timestamp(-1);
  negative.set_framecount(1234567890123);
  negative.set_part(7);
  negative.mutable_error()->set_code(-5);
  negative.mutable_error()->set_description("zwei \xc3\xa4");
  (void)writer.Write(negative);
  Write("fuzz_object_stream", "three_messages", std::string(1, '\0') + sink.out);
}

void Framing() {
  Message whole = Example();
  whole.set_framecount(1);
  std::string seq = Chunk(whole.SerializeAsString());
  // Frame 3 before frame 2: the window holds it back.
  Message third = Example();
  third.set_framecount(3);
  Message second = Example();
  second.set_framecount(2);
  // Arrival order is 1, 3, 2, with frame 1 already in seq.
  seq += Chunk(third.SerializeAsString()) + Chunk(second.SerializeAsString());
  Write("fuzz_framing", "whole_out_of_order", seq);

  // A split frame as a sender cuts it: the part layout with small slices.
  Message big = Example();
  big.set_framecount(1);
  big.set_data(std::string(300, 'x'));
  const std::string serialized = big.SerializeAsString();
  std::string parts;
  const size_t slice = 100;
  // Rounds up so that a partial last slice gets a part of its own. The data alone is 300 bytes and
  // the other fields add to it, so there are at least four parts: 332 bytes would give (332 + 99)
  // / 100 = 4.
  const size_t count = (serialized.size() + slice - 1) / slice;
  for (size_t i = 0; i < count; ++i) {
    Message p;
    p.set_senderid(big.senderid());
    p.set_receiverid(big.receiverid());
    p.set_clienttype(big.clienttype());
    p.set_action(big.action());
    // The last part carries state 4 and the earlier ones 3. All parts repeat the frame's count and
    // timestamp and differ in their part number, which starts at 0.
    p.set_actionstate(i + 1 == count ? 4 : 3);
    p.set_timestamp(big.timestamp());
    p.set_framecount(big.framecount());
    p.set_part(static_cast<uint32_t>(i));
    // The slices cut the serialized message, not its data field, so joining them in part order
    // gives back the whole message. substr shortens the last one to what is left.
    p.set_data(serialized.substr(i * slice, slice));
    parts = Chunk(p.SerializeAsString()) + parts;  // last part first
  }
  Write("fuzz_framing", "split_frame_reversed", parts);

  orvane_perf::NTP ntp;
  ntp.Init("seed");
  if (auto request = ntp.Sender()) Write("fuzz_framing", "time_sync_request", Chunk(*request));
}

void Json() {
  // The low bit of the first byte picks the reply type: 0 for the robot list, 1 for the location.
  // Keys mix spellings such as "success" and "Success" to exercise the case-insensitive matching.
  Write("fuzz_json", "hub_list",
        std::string(1, '\0') +
            R"({"Robots":[{"robot_id":"r1","name":"Arm","make":"M","join_date":1700000000,)"
            R"("robot_state":{"available":true,"ip":"127.0.0.1","networkmode":"local",)"
            R"("location":{"city":"Bonn"}}}],"localSearchError":{"success":true},)"
            R"("RemoteSearchError":{"Success":false,"Code":62,"Description":"hub"}})");
  // A null list, plus an extra key whose nested value the reader has to get past.
  Write("fuzz_json", "hub_empty", std::string(1, '\0') + R"({"robots":null,"extra":[1,2.5,{"a":[]}]})");
  Write("fuzz_json", "location",
        std::string(1, '\1') +
            R"({"ip":"203.0.113.9","city":"Bonn","region":"NRW","country":"DE","loc":"50.7,7.1","postal":"53111","org":"AS1"})");
}

void Discovery() {
  qox::robot::Robot robot;
  robot.set_robot_id("r1");
  robot.set_name("Arm");
  robot.mutable_robot_state()->set_available(true);
  robot.mutable_robot_state()->mutable_location()->set_city("Bonn");
  // The first byte indexes the target's sender table: 0 and 1 are IPv4 addresses, 2 a link-local
  // IPv6 address with a zone.
  Write("fuzz_discovery", "robot", std::string(1, '\0') + robot.SerializeAsString());
  Write("fuzz_discovery", "robot_v6", std::string(1, '\2') + robot.SerializeAsString());
  // Without a robot state the record holds no ip, yet the target still requires an accepted robot
  // to report the sender's address.
  robot.clear_robot_state();
  Write("fuzz_discovery", "stateless", std::string(1, '\1') + robot.SerializeAsString());
}

void Security(const std::string& certPem, const std::string& keyPem) {
  // Must equal the key in fuzz_security.cpp, or the sealed seeds would not open there.
  const std::string key = "Fuzz0Key1Fuzz2Key3Fuzz4Key5Fuzz6";
  Write("fuzz_security", "base64", std::string(1, '\0') + qox_test::Base64("robot one\n"));
  Write("fuzz_security", "sealed", std::string(1, '\1') + qox_test::SealGcm("r1-robot-id", key));
  // Modes 2 and 4 seal or encrypt the text inside the target, so their seeds hold it unsealed;
  // modes 1 and 3 need it sealed here.
  Write("fuzz_security", "seal_plain", std::string(1, '\2') + "r1-robot-id");
  Write("fuzz_security", "credentials",
        std::string(1, '\3') + qox_test::CredentialsFileBytes("a@b.test\nsecret\n1700000000", key));
  Write("fuzz_security", "credentials_plain", std::string(1, '\4') + qox_test::Base64("a@b.test\nsecret\n1700000000"));
  if (certPem.empty()) return;
  Write("fuzz_security", "pem_count", std::string(1, '\5') + certPem + certPem);
  // Must match the target's separator. The parts are read in the order CA, certificate, key, and
  // one certificate serves as both of the first two. In the sealed seed the mode is 62, which
  // still selects case 6 because 62 % 7 = 6.
  const std::string sep = "\n--8<--\n";
  Write("fuzz_security", "tls_plain", std::string(1, '\6') + certPem + sep + certPem + sep + keyPem);
  // Mode 6 with bits 3-5 set: all three files sealed.
  Write("fuzz_security", "tls_sealed", std::string(1, static_cast<char>(6 + 56)) + certPem + sep + certPem + sep + keyPem);
}

DataMessage Sample(DataMessage::DataType type, const std::string& payload, int64_t timestamp) {
  DataMessage m;
  m.set_data_type(type);
  m.set_data(payload);
  m.set_timestamp(timestamp);
  return m;
}

void Video() {
  const int w = 64, h = 48;
  auto workspaces = std::make_shared<orvane::ReceivedWorkspaces>();
  // One encoder takes all three frames in order, matching the single decoder the target keeps
  // across the records of an input.
  orvane::DataEncoder encoder(workspaces);
  std::string colour, depth;
  for (int f = 0; f < 3; ++f) {
    qox::data::ImageSamples list;
    auto* s = list.add_samples();
    s->add_datashape(w);
    s->add_datashape(h);
    s->set_imagetype(qox::data::ImageSample::RGB);
    s->set_newdataflag(true);
    s->set_data(qox_fixtures::MovingPattern(w, h, f));
    DataMessage m = Sample(DataMessage::IMAGE, list.SerializeAsString(), 42 + f);
    if (encoder.Encode(m)) std::cerr << "colour frame " << f << " did not encode\n";
    colour += Chunk(m.SerializeAsString());
  }
  Write("fuzz_video_receive", "colour_vp8", colour);
  orvane::DataEncoder depthEncoder(workspaces);
  for (int f = 0; f < 3; ++f) {
    qox::data::ImageSamples list;
    auto* s = list.add_samples();
    s->add_datashape(w);
    s->add_datashape(h);
    s->set_imagetype(qox::data::ImageSample::DEPTH);
    s->set_newdataflag(true);
    s->set_data(qox_fixtures::DepthBytes(qox_fixtures::DepthRamp(w, h, 1000, 4000)));
    DataMessage m = Sample(DataMessage::IMAGE, list.SerializeAsString(), 42 + f);
    if (depthEncoder.Encode(m)) std::cerr << "depth frame " << f << " did not encode\n";
    // The raw first frame is large; the seed keeps the video frames only.
    if (f > 0) depth += Chunk(m.SerializeAsString());
  }
  // Holds frames 1 and 2 only, so its timestamps start at 43.
  Write("fuzz_video_receive", "depth_vp8", depth);
  qox::data::AudioSamples audio;
  auto* a = audio.add_samples();
  a->set_source("audition");
  a->set_data(std::string(64, '\x10'));
  a->set_channels(1);
  Write("fuzz_video_receive", "audio", Chunk(Sample(DataMessage::AUDIO, audio.SerializeAsString(), 7).SerializeAsString()));
}

// The low four bits of the selector name the export and the high four carry its argument: 3 | (5
// << 4) is 0x53, which calls SetModalityGo with data type 5.
std::string Step(uint8_t selector, const std::string& bytes) { return std::string(1, static_cast<char>(selector)) + Chunk(bytes); }

void Exports() {
  qox::sdk::OpenModalityProto open;
  open.set_modalityname("vision");
  open.set_fps(30);
  qox::sdk::ChosenRobotProto chosen;
  chosen.mutable_chosenone()->set_robot_id("r1");
  chosen.mutable_chosenone()->mutable_robot_state()->set_ip("127.0.0.1");
  qox::sdk::GetRobotsProtoRequest robots;
  robots.set_getlocal(true);
  // The explicit length keeps the trailing zero byte, which ends the robot id when the target
  // splits a step. Another zero right after it means an empty modality, and two leading zeros
  // leave both texts empty so that the rest is the request.
  const std::string id = std::string("r1\0", 3);
  DataMessage sample = Sample(DataMessage::AUDIO, std::string(8, '\1'), 5);
  // Runs selectors 0 to 8 in one input, opening the modality before using it and closing it before
  // the disconnect. Selectors 9 and 10 replace the client's setup and get seeds of their own.
  std::string in;
  in += Step(0, std::string(2, '\0') + robots.SerializeAsString());
  in += Step(1, std::string(2, '\0') + chosen.SerializeAsString());
  in += Step(2, id + '\0' + open.SerializeAsString());
  in += Step(3 | (5 << 4), id + "audition" + '\0' + sample.SerializeAsString());
  in += Step(4, id + "vision");
  in += Step(5, "r1");
  in += Step(6, id + "vision");
  in += Step(7, "r1");
  in += Step(8, "");
  Write("fuzz_exports", "each_export", in);
  qox::sdk::SetupClientProto setup;
  setup.set_logdir("seed");
  setup.set_latencylogging(true);
  setup.mutable_audio_params()->add_backends("notinternal");
  setup.mutable_audio_params()->set_samplerate(48000);
  Write("fuzz_exports", "setup_again", Step(10, std::string(2, '\0') + setup.SerializeAsString()) + Step(4, id + "vision"));
  // Step 9 closes the client, asks for a modality while it is closed and sets up again; the open
  // that follows meets the fresh client.
  Write("fuzz_exports", "close_and_setup", Step(9, id + "vision") + Step(2, id + '\0' + open.SerializeAsString()));
}

// A file that cannot be opened yields an empty string, which for the certificate makes Security
// skip the PEM seeds.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Usage: qox_fuzz_seeds <corpus folder> [cert.pem key.pem]
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <corpus folder> [cert.pem key.pem]\n";
    return 2;
  }
  gRoot = argv[1];
  ObjectStream();
  Framing();
  Json();
  Discovery();
  // Both PEM paths are needed: with only one given, both texts stay empty and the PEM seeds are
  // left out.
  Security(argc > 3 ? ReadFile(argv[2]) : "", argc > 3 ? ReadFile(argv[3]) : "");
  Video();
  Exports();
  return 0;
}
