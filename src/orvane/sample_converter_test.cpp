/*
 * Builds messages by hand, runs them through a session's DataEncoder and DataDecoder, and parses
 * the payload again to see what changed. Both converters rewrite the DataMessage in place and
 * return null on success. Within a Session they share one ReceivedWorkspaces: decoding a
 * proprioception sample fills it, and encoding a motor sample reads it. The image tests depend on
 * frame order, because a stream's first frame travels raw, its first coded frame makes the decoder
 * and yields no picture, and pictures come out after that. The texture tests bind a host block to
 * slot 0 and compare it with a reference conversion.
 */
#include "orvane/sample_converter.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/common/scoped_env.h"
#include "fixtures/media/gzip.h"
#include "fixtures/media/video_frames.h"
#include "fixtures/media/vp8_frames.h"
#include "kinematics/plugins/kinematics_plugin.h"
#include "orvane_video/texture.h"
#include "qox_data.pb.h"
#include "qox_data_audio.pb.h"
#include "qox_data_exteroception.pb.h"
#include "qox_data_interoception.pb.h"
#include "qox_data_tactile.pb.h"

namespace orvane {
namespace {

using qox::data::ImageSample;
using qox::data::ImageSamples;
using qox_fixtures::MovingPattern;
using qox_fixtures::ScopedEnv;

// The payload goes in as serialised bytes, the form both converters work on. The timestamp is
// fixed and not zero, so a converter that dropped or altered it would show up where a test
// compares whole messages before and after.
DataMessage Sample(DataMessage::DataType type, const google::protobuf::Message& payload) {
  DataMessage m;
  m.set_data_type(type);
  m.set_data(payload.SerializeAsString());
  m.set_timestamp(42);
  return m;
}

// Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
// Bytes that do not parse therefore mark the test as failed, and the caller goes on with whatever
// was read.
template <typename T>
T Payload(const DataMessage& m) {
  T out;
  EXPECT_TRUE(out.ParseFromString(m.data()));
  return out;
}

// Makes a list of one raw sample whose shape is width first, then height. The data is not checked
// against that shape, which lets tests send a frame that is too short or a shape that does not
// match the picture.
ImageSamples Images(int w, int h, const std::string& data, ImageSample::ImageTypeEnum type = ImageSample::RGB) {
  ImageSamples list;
  ImageSample* s = list.add_samples();
  s->add_datashape(static_cast<uint32_t>(w));
  s->add_datashape(static_cast<uint32_t>(h));
  s->set_compression(ImageSample::RAW);
  s->set_imagetype(type);
  s->set_newdataflag(true);
  s->set_data(data);
  return list;
}

// The converters of one robot session.
struct Session {
  // Members are built in declaration order, so workspaces has to stay declared before encoder and
  // decoder. Moved below them, it would be handed over before it is constructed.
  explicit Session(BitrateControl bitrate = {}) : encoder(workspaces, std::move(bitrate)) {}
  std::shared_ptr<ReceivedWorkspaces> workspaces = std::make_shared<ReceivedWorkspaces>();
  DataEncoder encoder;
  DataDecoder decoder{workspaces};
  // Passed to Decode by the tests instead of being held by the decoder. With no block bound,
  // decoded pictures come back as bytes in the sample.
  TextureSlots textures;
};

// The tag becomes the root link of the hand workspace, so a test can tell which of two arrays an
// answer came from. The foot entry is recognised by its depth of 3.
qox::data::Workspaces TwoWorkspaces(const char* tag) {
  qox::data::Workspaces ws;
  auto* hand = ws.add_workspaces();
  hand->set_effectorlink("hand");
  hand->set_rootlink(tag);
  auto* foot = ws.add_workspaces();
  foot->set_effectorlink("foot");
  foot->set_maxdepth(3);
  return ws;
}

// A proprioception sample of two parts with effectors hand / claw and foot.
qox::data::ProprioceptionSample Body(std::string workspaceArray) {
  qox::data::ProprioceptionSample prop;
  auto* arm = prop.add_parts();
  arm->set_name("arm");
  arm->add_effectors()->set_effectorlinkname("hand");
  // TwoWorkspaces has no entry for this link, so it covers an effector that must come out without
  // a workspace.
  arm->add_effectors()->set_effectorlinkname("claw");
  auto* leg = prop.add_parts();
  leg->set_name("leg");
  leg->add_effectors()->set_effectorlinkname("foot");
  // Belongs to no part. When workspaces are applied, the top-level list is made anew from the
  // effectors of the parts, giving hand, claw and foot, and this entry has to be gone.
  prop.add_effectors()->set_effectorlinkname("stale");
  prop.set_workspacebytearray(std::move(workspaceArray));
  return prop;
}

TEST(SampleConverterTest, OtherDataTypesPassBothWaysUnchanged) {
  Session s;
  const DataMessage::DataType types[] = {DataMessage::STRING,  DataMessage::FLOAT32ARR, DataMessage::INT64ARR,
                                         DataMessage::COMMAND, DataMessage::BLOB,       DataMessage::INTEROCEPTION};
  // The first literal is split because a hex escape swallows all hex digits after it, and a, b and
  // c are hex digits. Its bytes are a well-formed record: field 1, length 3, then the text. The
  // second payload is not a valid message and must still pass without an error, so these types may
  // not be parsed on the way.
  for (auto type : types)
    for (const std::string& payload : {std::string("\x0a\x03" "abc"), std::string("\xff\xff not a message")}) {
      SCOPED_TRACE(DataMessage::DataType_Name(type));
      DataMessage m;
      m.set_data_type(type);
      m.set_data(payload);
      m.set_timestamp(7);
      const std::string before = m.SerializeAsString();
      EXPECT_EQ(s.encoder.Encode(m), nullptr);
      EXPECT_EQ(m.SerializeAsString(), before);
      EXPECT_EQ(s.decoder.Decode(m, s.textures), nullptr);
      EXPECT_EQ(m.SerializeAsString(), before);
    }
}

TEST(SampleConverterTest, FailuresTable) {
  Session s;
  // An empty payload is a valid protobuf message without fields, so the list types get past
  // parsing and fail with 54 for having no samples. Bytes that cannot be parsed fail with 12. The
  // broken motor payload announces a field of 5 bytes and supplies 2.
  struct Case {
    const char* name;
    DataMessage::DataType type;
    std::string payload;
    int code;
    const char* text;  // prefix
  } cases[] = {
      {"no images", DataMessage::IMAGE, "", 54, "No image samples available"},
      {"no audio", DataMessage::AUDIO, "", 54, "No audio samples available"},
      {"no tactile", DataMessage::TACTILE, "", 54, "No tactile samples available"},
      {"broken image list", DataMessage::IMAGE, "\xff\xff", 12, "DecodeDataError: "},
      {"broken motor", DataMessage::MOTOR, "\x0a\x05" "ab", 12, "DecodeDataError: "},
      {"broken proprioception", DataMessage::PROPRIOCEPTION, "\xff", 12, "DecodeDataError: "},
      {"broken exteroception", DataMessage::EXTEROCEPTION, "\xff", 12, "DecodeDataError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataMessage m;
    m.set_data_type(c.type);
    m.set_data(c.payload);
    const auto err = s.encoder.Encode(m);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), c.code);
    // A backward search that starts at position 0 can match nowhere but at 0, so this is a prefix
    // test that does not scan the rest of the text.
    EXPECT_EQ(err->description().rfind(c.text, 0), 0u) << err->description();
  }
  // Received samples report the parser's own text.
  for (auto type : {DataMessage::IMAGE, DataMessage::AUDIO, DataMessage::PROPRIOCEPTION}) {
    DataMessage m;
    m.set_data_type(type);
    m.set_data("\xff\xff");
    const auto err = s.decoder.Decode(m, s.textures);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), 12);
    EXPECT_EQ(err->description().rfind("cannot parse qox.data.", 0), 0u) << err->description();
  }
}

TEST(SampleConverterTest, MotorMarkFollowsThisSessionsWorkspaces) {
  Session a, b;
  // Starts from a default MotorSample on each call, so a mark in the result can only have been set
  // by the encoder.
  auto motor = [](Session& s) {
    DataMessage m = Sample(DataMessage::MOTOR, qox::data::MotorSample());
    EXPECT_EQ(s.encoder.Encode(m), nullptr);
    return Payload<qox::data::MotorSample>(m).workspacereceived();
  };
  EXPECT_FALSE(motor(a));
  // The array has to be gzip data around a serialised Workspaces record; decoding this sample is
  // what sets the state that the motor encoder of the same session reads.
  DataMessage prop = Sample(DataMessage::PROPRIOCEPTION, Body(qox_fixtures::Gzip(TwoWorkspaces("a").SerializeAsString())));
  ASSERT_EQ(a.decoder.Decode(prop, a.textures), nullptr);
  EXPECT_TRUE(motor(a));
  EXPECT_FALSE(motor(b)) << "another robot's workspaces do not mark this session";
}

TEST(SampleConverterTest, ProprioceptionGetsTheFirstWorkspacesForGood) {
  Session s;
  // The second round is the one that matters: its array carries the root link "second", yet the
  // answer still has to show "first", because workspaces already stored are not replaced.
  for (const char* tag : {"first", "second"}) {
    SCOPED_TRACE(tag);
    DataMessage m = Sample(DataMessage::PROPRIOCEPTION, Body(qox_fixtures::Gzip(TwoWorkspaces(tag).SerializeAsString())));
    ASSERT_EQ(s.decoder.Decode(m, s.textures), nullptr);
    const auto prop = Payload<qox::data::ProprioceptionSample>(m);
    // The array is removed once it has been handled, on the second round too, where its content is
    // not used.
    EXPECT_TRUE(prop.workspacebytearray().empty());
    ASSERT_EQ(prop.effectors_size(), 3);
    EXPECT_EQ(prop.effectors(0).effectorlinkname(), "hand");
    EXPECT_EQ(prop.effectors(0).workspace().rootlink(), "first");
    EXPECT_EQ(prop.effectors(1).effectorlinkname(), "claw");
    EXPECT_FALSE(prop.effectors(1).has_workspace());
    EXPECT_EQ(prop.effectors(2).effectorlinkname(), "foot");
    EXPECT_EQ(prop.effectors(2).workspace().maxdepth(), 3);
    // The workspace is filled in at both places, in the effector inside its part and in the copy
    // in the top-level list.
    EXPECT_EQ(prop.parts(0).effectors(0).workspace().rootlink(), "first");
  }
}

TEST(SampleConverterTest, BrokenWorkspaceArraysChangeNothing) {
  Session s;
  // A gzip member ends with an 8-byte trailer, so cutting 9 bytes off this array below removes the
  // trailer and also the last byte of the compressed data.
  const std::string good = qox_fixtures::Gzip(TwoWorkspaces("x").SerializeAsString());
  const std::string cases[] = {
      "",                                                // no array
      "not gzip at all",                                 // header
      good.substr(0, good.size() - 9),                   // cut short
      qox_fixtures::Gzip("\xff\xff\xff not a record"),  // inflates, does not parse
  };
  for (const auto& array : cases) {
    DataMessage m = Sample(DataMessage::PROPRIOCEPTION, Body(array));
    const std::string before = m.SerializeAsString();
    // An array that cannot be used is not an error for the caller. The sample stays the same byte
    // for byte, so the array and the "stale" effector are both still there, and the session counts
    // as having no workspaces.
    EXPECT_EQ(s.decoder.Decode(m, s.textures), nullptr);
    EXPECT_EQ(m.SerializeAsString(), before);
    EXPECT_FALSE(s.workspaces->IsSet());
  }
}

TEST(SampleConverterTest, DecompressBytes) {
  const std::string text(100000, 'w');
  auto [out, err] = DecompressBytes(qox_fixtures::Gzip(text));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, text);
  // Concatenated members read as one stream.
  std::tie(out, err) = DecompressBytes(qox_fixtures::Gzip("ab") + qox_fixtures::Gzip("cd"));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out, "abcd");
  // The cap holds however well the data compresses.
  std::tie(out, err) = DecompressBytes(qox_fixtures::Gzip(text), 99999);
  // The text has 100000 bytes, one more than the cap of 99999 passed here. Going over the cap is a
  // failure with empty output, not a result cut to the limit.
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(out.empty());
  // Empty input, data without a gzip header, and bytes after a complete member that do not begin
  // another one all have to fail, although the last case starts with a member that is good by
  // itself.
  for (const std::string& bad : {std::string(), std::string("xyz"), qox_fixtures::Gzip("ab") + "trailing"}) {
    std::tie(out, err) = DecompressBytes(bad);
    EXPECT_NE(err, nullptr) << bad.size();
  }
}

TEST(SampleConverterTest, ProprioceptionFromTheHostPassesWithoutAModel) {
  Session s;
  // The array here is not gzip data. Without a model the encoder neither unpacks nor checks it, so
  // the sample has to come out equal to what went in.
  DataMessage m = Sample(DataMessage::PROPRIOCEPTION, Body("raw array"));
  ASSERT_EQ(s.encoder.Encode(m), nullptr);
  EXPECT_EQ(Payload<qox::data::ProprioceptionSample>(m).SerializeAsString(), Body("raw array").SerializeAsString());
}

// A model with a single link, "camera", on the chain "head". mLinkMap gives 0 for it, its position
// in mTree.L, and the two must be kept in step when links are added. The matrix is stored row by
// row, so entries 3, 7 and 11 are the translation: x 1, y 2, z 3.
std::shared_ptr<kinematics::plugins::KinematicsPlugin> Model() {
  auto k = std::make_shared<kinematics::plugins::KinematicsPlugin>();
  auto chain = std::make_shared<kinematics::plugin_kinematics::Chain>(kinematics::plugin_kinematics::Chain{"head"});
  auto t = kinematics::plugin_common::Transform::Identity();
  t.mMatrix[3] = 1;
  t.mMatrix[7] = 2;
  t.mMatrix[11] = 3;
  k->mRobot.mTree.L = {{"camera", t, chain}};
  k->mRobot.mLinkMap = {{"camera", 0}};
  return k;
}

TEST(SampleConverterTest, ModelFillsTransformsOfOutgoingSamples) {
  Session s;
  s.encoder.AttachKinematics(Model());
  qox::data::AudioSamples audio;
  audio.add_samples()->mutable_transform()->set_linkname("camera");
  // The model has no link "tail". The sample starts with a position and a part so that the test
  // can tell clearing from leaving alone: both must be gone afterwards, while the link name stays.
  auto* unknown = audio.add_samples()->mutable_transform();
  unknown->set_linkname("tail");
  unknown->mutable_position()->set_x(9);
  unknown->set_part("old");
  audio.add_samples();  // no transform: stays without one
  DataMessage m = Sample(DataMessage::AUDIO, audio);
  ASSERT_EQ(s.encoder.Encode(m), nullptr);
  const auto out = Payload<qox::data::AudioSamples>(m);
  EXPECT_EQ(out.samples(0).transform().position().y(), 2.0f);
  EXPECT_EQ(out.samples(0).transform().part(), "head");
  EXPECT_FALSE(out.samples(1).transform().has_position());
  EXPECT_FALSE(out.samples(1).transform().has_eulerangles());
  EXPECT_EQ(out.samples(1).transform().part(), "");
  EXPECT_EQ(out.samples(1).transform().linkname(), "tail");
  EXPECT_FALSE(out.samples(2).has_transform());

  qox::data::ExteroceptionSample extero;
  extero.mutable_gps()->mutable_transform()->set_linkname("camera");
  extero.add_imu()->mutable_transform()->set_linkname("camera");
  m = Sample(DataMessage::EXTEROCEPTION, extero);
  ASSERT_EQ(s.encoder.Encode(m), nullptr);
  const auto ext = Payload<qox::data::ExteroceptionSample>(m);
  EXPECT_EQ(ext.gps().transform().position().z(), 3.0f);
  EXPECT_EQ(ext.imu(0).transform().part(), "head");
  // Filling transforms must not create a sensor the sample did not have; touching a mutable
  // accessor of an absent field would add it to the message.
  EXPECT_FALSE(ext.has_compass());

  // Without a model transforms pass untouched.
  Session plain;
  // The audio list can be used again because Sample serialised it and the earlier Encode changed
  // just the message, not this object.
  m = Sample(DataMessage::AUDIO, audio);
  ASSERT_EQ(plain.encoder.Encode(m), nullptr);
  EXPECT_EQ(Payload<qox::data::AudioSamples>(m).SerializeAsString(), audio.SerializeAsString());
}

TEST(SampleConverterTest, ModelAnswersProprioception) {
  Session s;
  auto model = Model();
  model->mCompressedWS = "ws";
  // The encoder goes on sharing this model and does not take a snapshot, which is why the chain
  // added further down changes the second answer.
  s.encoder.AttachKinematics(model);
  qox::data::ProprioceptionSample received;
  received.add_objects()->set_name("ball");
  DataMessage m = Sample(DataMessage::PROPRIOCEPTION, received);
  ASSERT_EQ(s.encoder.Encode(m), nullptr);
  // With a model attached the reply is composed from two sources: the workspace array comes from
  // the model, and the objects are carried over from the sample passed in.
  auto out = Payload<qox::data::ProprioceptionSample>(m);
  EXPECT_EQ(out.workspacebytearray(), "ws");
  EXPECT_EQ(out.objects(0).name(), "ball");
  // A model whose chains do not match its base sample sends an empty sample.
  model->mRobot.mForm.AllChains.push_back(nullptr);
  // The problem is reported on standard output while Encode still returns null, so the capture has
  // to begin before the call and be read after it.
  testing::internal::CaptureStdout();
  m = Sample(DataMessage::PROPRIOCEPTION, received);
  ASSERT_EQ(s.encoder.Encode(m), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Kinematics plugin panic handled prop reply:", 0), 0u);
  EXPECT_TRUE(m.data().empty());
}

TEST(SampleConverterTest, EachImageModalityHasItsOwnStreams) {
  // Two image modalities of one robot, both with stream 0, of different sizes
  // and interleaved: each keeps its own encoder and decoder, so each stream's
  // first image travels raw, its first coded one makes its decoder, and every
  // later frame decodes to its own picture.
  ScopedEnv codec("CODEC", nullptr);
  Session s;
  struct Stream {
    const char* modality;
    int w, h;
  };
  const Stream streams[] = {{"vision", 64, 48}, {"depth_camera", 32, 24}};
  for (int f = 0; f <= 3; ++f)
    for (const Stream& st : streams) {
      SCOPED_TRACE(std::string(st.modality) + " frame " + std::to_string(f));
      // The offset of 7 makes the small stream show a different phase of the pattern at the same
      // frame number, so pictures swapped between the streams would not match.
      const std::string picture = MovingPattern(st.w, st.h, f + (st.w == 32 ? 7 : 0));
      DataMessage m = Sample(DataMessage::IMAGE, Images(st.w, st.h, picture));
      // The modality is given to Encode and to Decode alike, and together with the sample's index
      // it selects the stream. Both streams here have index 0, so the name is all that separates
      // them.
      ASSERT_EQ(s.encoder.Encode(m, st.modality), nullptr);
      EXPECT_EQ(Payload<ImageSamples>(m).samples(0).compression(), f == 0 ? ImageSample::RAW : ImageSample::VP8);
      ASSERT_EQ(s.decoder.Decode(m, s.textures, st.modality), nullptr);
      const ImageSample out = Payload<ImageSamples>(m).samples(0);
      if (f == 0) {
        EXPECT_EQ(out.data(), picture);
      } else if (f == 1) {
        EXPECT_TRUE(out.data().empty()) << "the stream's first coded image makes its decoder";
      } else {
        EXPECT_GT(qox_fixtures::PsnrI420(picture, out.data()), 30.0);
      }
    }
}

TEST(SampleConverterTest, FirstImagesOfAStreamAndShortShapes) {
  // No codec is named here, and the checks below expect the coded frames to be VP8.
  ScopedEnv codec("CODEC", nullptr);
  Session s;
  const int w = 64, h = 48;
  ImageSamples list = Images(w, h, MovingPattern(w, h, 0));
  ImageSample* oneEntry = list.add_samples();  // stream 1: DataShape of one entry
  oneEntry->add_datashape(10);
  oneEntry->set_compression(ImageSample::RAW);
  oneEntry->set_data("untouched");
  DataMessage m = Sample(DataMessage::IMAGE, list);
  ASSERT_EQ(s.encoder.Encode(m), nullptr);
  auto out = Payload<ImageSamples>(m);
  EXPECT_EQ(out.samples(0).compression(), ImageSample::RAW) << "the first image travels raw";
  EXPECT_EQ(out.samples(0).data(), MovingPattern(w, h, 0));
  // A shape needs a width and a height. With one entry the sample is skipped and stays identical,
  // and it does not keep sample 0 of the same list from being handled.
  EXPECT_EQ(out.samples(1).SerializeAsString(), oneEntry->SerializeAsString());

  // Receiving side: a raw image passes; the first coded one arrives empty.
  ASSERT_EQ(s.decoder.Decode(m, s.textures), nullptr);
  EXPECT_EQ(Payload<ImageSamples>(m).samples(0).data(), MovingPattern(w, h, 0));
  for (int f = 1; f <= 3; ++f) {
    m = Sample(DataMessage::IMAGE, Images(w, h, MovingPattern(w, h, f)));
    ASSERT_EQ(s.encoder.Encode(m), nullptr);
    out = Payload<ImageSamples>(m);
    EXPECT_EQ(out.samples(0).compression(), ImageSample::VP8);
    ASSERT_EQ(s.decoder.Decode(m, s.textures), nullptr);
    out = Payload<ImageSamples>(m);
    // Frame 1 makes the decoder: the sample keeps its VP8 mark, loses its data and has its
    // new-data flag cleared, so a reader can tell that there is no picture. From frame 2 on it is
    // marked raw again and holds the decoded picture.
    EXPECT_EQ(out.samples(0).compression(), f == 1 ? ImageSample::VP8 : ImageSample::RAW);
    EXPECT_EQ(out.samples(0).newdataflag(), f != 1);
    if (f == 1) {
      EXPECT_TRUE(out.samples(0).data().empty());
    } else {
      EXPECT_GT(qox_fixtures::PsnrI420(MovingPattern(w, h, f), out.samples(0).data()), 30.0);
    }
  }
}

// Depth frames after the first travel as colour video and come back as 16-bit
// depth; a depth stream never writes the texture block.
TEST(SampleConverterTest, DepthTravelsAsColourVideo) {
  ScopedEnv codec("CODEC", nullptr);
  const int w = 64, h = 48;
  constexpr uint16_t kLo = 1000, kHi = 4000;
  const std::string ramp = qox_fixtures::DepthBytes(qox_fixtures::DepthRamp(w, h, kLo, kHi));
  Session s;
  std::vector<uint8_t> block(w * h * 4, 0);
  // A block of full size is bound on purpose, so that a write would be possible; the check after
  // the loop shows that it is still all zeros.
  s.textures[0] = orvane_msgs::MemMappedTexture{block, 0};
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    DataMessage m = Sample(DataMessage::IMAGE, Images(w, h, ramp, ImageSample::DEPTH));
    ASSERT_EQ(s.encoder.Encode(m), nullptr);
    auto sent = Payload<ImageSamples>(m).samples(0);
    if (f == 0) {
      EXPECT_EQ(sent.compression(), ImageSample::RAW);
      EXPECT_EQ(sent.data(), ramp);
    } else {
      EXPECT_EQ(sent.compression(), ImageSample::VP8);
      // The depth range of the frame travels in the sample next to the colour video: 1000 and 4000
      // are the ends of the ramp.
      EXPECT_EQ(sent.min(), kLo);
      EXPECT_EQ(sent.max(), kHi);
    }
    ASSERT_EQ(s.decoder.Decode(m, s.textures), nullptr);
    const auto got = Payload<ImageSamples>(m).samples(0);
    if (f == 0) {
      EXPECT_EQ(got.data(), ramp);
      continue;
    }
    if (f == 1) {
      EXPECT_TRUE(got.data().empty());
      continue;
    }
    EXPECT_EQ(got.compression(), ImageSample::RAW);
    const auto back = qox_fixtures::DepthValues(got.data());
    const auto want = qox_fixtures::DepthRamp(w, h, kLo, kHi);
    ASSERT_EQ(back.size(), want.size());
    size_t close = 0;
    // Coding is lossy, so a pixel counts as close when it is within 4 percent of the range, here
    // 0.04 x 3000 = 120. Of the 3072 pixels at least 2918 must be close, which leaves room for a
    // few larger errors.
    for (size_t i = 0; i < back.size(); ++i) close += std::abs(int(back[i]) - int(want[i])) <= 0.04 * (kHi - kLo);
    EXPECT_GE(close, back.size() * 95 / 100);
  }
  EXPECT_EQ(block, std::vector<uint8_t>(w * h * 4, 0));
  // A depth frame that does not fit its stream is refused before coding.
  DataMessage m = Sample(DataMessage::IMAGE, Images(w, h, ramp.substr(0, ramp.size() - 2), ImageSample::DEPTH));
  // The frame lacks 2 bytes, one 16-bit pixel, of the 6144 that 64 x 48 needs. This failure does
  // reach the caller, as code 55.
  const auto err = s.encoder.Encode(m);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code(), 55);
}

// A robot's coded depth stream of a size the depth conversion cannot take (odd
// sides), or whose first frame announced another size than the frames have,
// is refused frame by frame: the failure is logged and the sample arrives as
// the decoded colour frame; nothing else breaks. Even sizes come back as depth.
TEST(SampleConverterTest, CodedDepthOfUnusualSizesIsRefusedNotFatal) {
  struct Case {
    // The size the packets are really coded at, which the decoded frame has whatever the shape
    // says.
    int w, h;
    // In the case of 65536 x 65536 the pixel count is 2 to the power 32, one more than the largest
    // 32-bit number, while the pictures are 16 x 16.
    uint32_t shapeW, shapeH;  // the DataShape the robot sends
    bool depth;
  } cases[] = {{6, 5, 6, 5, false},          {5, 6, 5, 6, false},   {7, 7, 7, 7, false},
               {16, 16, 65536, 65536, false}, {18, 2, 18, 2, true}, {16, 16, 16, 16, true}};
  constexpr int kFrames = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " sent as " << c.shapeW << " x " << c.shapeH);
    // The packets come straight from a VP8 fixture and not from DataEncoder, so that the shape
    // sent with them can be chosen freely.
    const auto packets = qox_fixtures::Vp8Frames(c.w, c.h, kFrames);
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    // A new session for each case, because the stream's decoder is made from the first frame and
    // would otherwise carry over to the next size.
    Session s;
    for (int f = 0; f < kFrames; ++f) {
      ImageSamples list = Images(static_cast<int>(c.shapeW), static_cast<int>(c.shapeH), packets[f],
                                 ImageSample::DEPTH);
      list.mutable_samples(0)->set_compression(ImageSample::VP8);
      list.mutable_samples(0)->set_min(1000);
      list.mutable_samples(0)->set_max(2529);
      DataMessage m = Sample(DataMessage::IMAGE, list);
      ASSERT_EQ(s.decoder.Decode(m, s.textures), nullptr) << f;
      const auto got = Payload<ImageSamples>(m).samples(0);
      if (f == 0) continue;  // the stream's first coded image carries no data
      const size_t pixels = static_cast<size_t>(c.w) * c.h;
      // The chroma sides are rounded up for odd sizes. For 7 x 7 the colour frame has 49 + 2 x 4 x
      // 4 = 81 bytes, where depth would have 98, so the length alone tells which of the two came
      // back.
      const size_t i420 = pixels + 2 * static_cast<size_t>((c.w + 1) / 2) * ((c.h + 1) / 2);
      EXPECT_EQ(got.data().size(), c.depth ? pixels * 2 : i420) << f;
    }
  }
}

TEST(SampleConverterTest, ImagesBeyondTheTenthPassUntouched) {
  Session s;
  ImageSamples list;
  for (int i = 0; i < 11; ++i) *list.add_samples() = Images(16, 16, MovingPattern(16, 16, i)).samples(0);
  // One round would prove nothing, since first images travel raw anyway. In the second round the
  // image at index 9 is coded, so it has an encoder, while the one at index 10 still passes as it
  // was.
  for (int round = 0; round < 2; ++round) {
    DataMessage m = Sample(DataMessage::IMAGE, list);
    ASSERT_EQ(s.encoder.Encode(m), nullptr);
    const auto out = Payload<ImageSamples>(m);
    EXPECT_EQ(out.samples(9).compression(), round == 0 ? ImageSample::RAW : ImageSample::VP8);
    EXPECT_EQ(out.samples(10).SerializeAsString(), list.samples(10).SerializeAsString());
  }
}

TEST(SampleConverterTest, BitrateFollowsTheController) {
  std::vector<int> asked;
  auto workspaces = std::make_shared<ReceivedWorkspaces>();
  DataEncoder encoder(workspaces, [&](int current) {
    asked.push_back(current);
    return current + 100000;
  });
  for (int f = 0; f < 4; ++f) {
    DataMessage m = Sample(DataMessage::IMAGE, Images(32, 32, MovingPattern(32, 32, f)));
    ASSERT_EQ(encoder.Encode(m), nullptr);
  }
  // Four frames lead to three calls, because frame 0 travels raw and needs no bitrate. The answer
  // to one call is the current value of the next: 500000 at the start, then 600000, then 700000.
  EXPECT_EQ(asked, (std::vector<int>{500000, 600000, 700000}));
}

// Every codec through the converters at 640 x 480: the first raw image makes
// the encoder, the first coded one the decoder, the next binds the texture and
// every later one lands in it. The session's controller raises the bitrate to
// what a link would give such a stream: at the starting 500 kbit/s libvpx's
// realtime mode trades quality for speed on a busy machine, below the floor.
TEST(SampleConverterRoundTripTest, EveryCodecIntoTheTexture) {
  const int w = 640, h = 480;
  constexpr int kLinkBitrate = 3'000'000;
  for (const char* codec : {"H264", "VP8", "VP9", "H265"}) {
    SCOPED_TRACE(codec);
    ScopedEnv env("CODEC", codec);
    Session s([](int) { return kLinkBitrate; });
    std::vector<uint8_t> block(w * h * 4, 0);
    // The slot refers to the memory of block and does not copy it; the comparison below reads the
    // picture straight from there. The vector must not be resized while it is bound.
    s.textures[0] = orvane_msgs::MemMappedTexture{block, 0};
    for (int f = 0; f < 5; ++f) {
      const std::string src = MovingPattern(w, h, f);
      DataMessage m = Sample(DataMessage::IMAGE, Images(w, h, src));
      ASSERT_EQ(s.encoder.Encode(m), nullptr) << "frame " << f;
      const auto err = s.decoder.Decode(m, s.textures);
      ASSERT_EQ(err, nullptr) << "frame " << f << ": " << orvane_error::ToString(err);
      if (f < 3) continue;
      // The picture went into the block, so the sample carries no bytes.
      EXPECT_TRUE(Payload<ImageSamples>(m).samples(0).data().empty());
      std::vector<uint8_t> ref(block.size());
      const auto* y = reinterpret_cast<const uint8_t*>(src.data());
      // The planes of an I420 picture follow one another: Y at 0, U at 640 x 480 = 307200, V at
      // 307200 x 5 / 4 = 384000, with chroma rows half as wide. The last argument has to equal the
      // second value of the bound texture, or the two layouts would not be comparable.
      orvane_video::I420ToTextureReference({y, y + w * h, y + w * h * 5 / 4, w, w / 2}, w, h, ref.data(), 0);
      EXPECT_GT(qox_fixtures::PsnrTexture(block, ref), 30.0) << "frame " << f;
    }
  }
}

// A moving pattern through encoder, the wire and decoder into a block the size
// the host makes it; a second receiver with a block one byte short never has
// it written (AddressSanitizer would see any write past it).
TEST(SampleConverterRoundTripTest, MovingPatternIntoHostBlock) {
  // H.264: libvpx's worker threads spin while they wait, which costs more than
  // the coding itself on small frames under the sanitizers.
  ScopedEnv env("CODEC", "H264");
  constexpr int kFrames = 300;
  // Small frames keep 300 of them quick under the sanitizers.
  const int w = 160, h = 120;
  // One session encodes and two others decode the same stream, so the receivers share no converter
  // state with the sender or with each other.
  Session sender, receiver, starved;
  std::vector<uint8_t> block(w * h * 4, 0);
  receiver.textures[0] = orvane_msgs::MemMappedTexture{block, 1};
  // 76799 bytes where 160 x 120 pixels of 4 bytes need 76800. The frames then stay in the sample
  // as I420, 160 x 120 x 3 / 2 = 28800 bytes each.
  std::vector<uint8_t> small(w * h * 4 - 1, 0);
  starved.textures[0] = orvane_msgs::MemMappedTexture{small, 1};
  std::vector<uint8_t> ref(block.size());
  double worst = 1e9;
  for (int f = 0; f < kFrames; ++f) {
    const std::string src = MovingPattern(w, h, f);
    DataMessage m = Sample(DataMessage::IMAGE, Images(w, h, src));
    ASSERT_EQ(sender.encoder.Encode(m), nullptr);
    std::string wire;
    ASSERT_TRUE(m.SerializeToString(&wire));
    DataMessage received, copy;
    ASSERT_TRUE(received.ParseFromString(wire));
    // Decode rewrites the message it is given, so the second receiver needs its own copy, taken
    // before the first one decodes.
    copy = received;
    ASSERT_EQ(receiver.decoder.Decode(received, receiver.textures), nullptr) << f;
    ASSERT_EQ(starved.decoder.Decode(copy, starved.textures), nullptr) << f;
    if (f < 3) continue;  // raw, decoder made, block bound
    const auto* y = reinterpret_cast<const uint8_t*>(src.data());
    orvane_video::I420ToTextureReference({y, y + w * h, y + w * h * 5 / 4, w, w / 2}, w, h, ref.data(), 1);
    // Keeps the lowest quality of all compared frames, so a single bad picture among the 300 fails
    // the check after the loop.
    worst = std::min(worst, qox_fixtures::PsnrTexture(block, ref));
    // The starved receiver gets the frames as bytes instead.
    EXPECT_EQ(Payload<ImageSamples>(copy).samples(0).data().size(), size_t(w) * h * 3 / 2);
  }
  EXPECT_GT(worst, 30.0);
  EXPECT_EQ(small, std::vector<uint8_t>(w * h * 4 - 1, 0));
}

// Host threads send images and motor commands while the delivering thread
// installs workspaces; run under ThreadSanitizer.
TEST(SampleConverterConcurrencyTest, SessionUsedFromSeveralThreads) {
  Session s;
  std::atomic<bool> sawMark{false};
  std::vector<std::thread> threads;
  // The thread number is captured by value, because the loop variable changes and ends while the
  // threads are running. Both threads send to the same stream, so they compete for one encoder.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int f = 0; f < 6; ++f) {
        DataMessage m = Sample(DataMessage::IMAGE, Images(32, 32, MovingPattern(32, 32, f + t)));
        EXPECT_EQ(s.encoder.Encode(m), nullptr);
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      DataMessage m = Sample(DataMessage::MOTOR, qox::data::MotorSample());
      EXPECT_EQ(s.encoder.Encode(m), nullptr);
      if (Payload<qox::data::MotorSample>(m).workspacereceived()) sawMark = true;
    }
  });
  // Decode and the texture slots are used by this thread alone; what it shares with the others is
  // the workspaces.
  threads.emplace_back([&] {
    DataMessage m =
        Sample(DataMessage::PROPRIOCEPTION, Body(qox_fixtures::Gzip(TwoWorkspaces("t").SerializeAsString())));
    EXPECT_EQ(s.decoder.Decode(m, s.textures), nullptr);
  });
  // The threads hold references to the session, and the checks below need the workspaces to be
  // installed, so all of them have to finish first.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(s.workspaces->IsSet());
  // While the threads ran, a motor sample could come before or after the workspaces. Now that they
  // are in place the mark is certain.
  DataMessage m = Sample(DataMessage::MOTOR, qox::data::MotorSample());
  ASSERT_EQ(s.encoder.Encode(m), nullptr);
  EXPECT_TRUE(Payload<qox::data::MotorSample>(m).workspacereceived());
}

}  // namespace
}  // namespace orvane
