#include "orvane_video/depth.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/common/scoped_env.h"
#include "fixtures/media/video_frames.h"
#include "fixtures/media/vp8_frames.h"
#include "orvane_video/decoder.h"
#include "orvane_video/depth_reference/depth_reference.h"
#include "orvane_video/encoder.h"

using orvane_error::Code;

namespace orvane_video {
namespace {

using qox::data::ImageSample;
using qox_fixtures::DepthBytes;
using qox_fixtures::DepthValues;

ImageSample DepthSample(int w, int h, const std::vector<uint16_t>& values, uint32_t min, uint32_t max) {
  ImageSample s;
  s.add_datashape(static_cast<uint32_t>(w));
  s.add_datashape(static_cast<uint32_t>(h));
  s.set_imagetype(ImageSample::DEPTH);
  s.set_compression(ImageSample::RAW);
  s.set_data(DepthBytes(values));
  s.set_min(min);
  s.set_max(max);
  return s;
}

std::array<int, 3> Pixel(const cvbind::Mat& rgb, int index) {
  const auto bytes = rgb.ToBytes();
  return {bytes[index * 3], bytes[index * 3 + 1], bytes[index * 3 + 2]};
}

// With the range 0..1529 a depth value is its hue position. The colours are
// exact; the I420 step (chroma at 8 bits) may move a position by one.
TEST(DepthTest, HueCycleBoundaries) {
  struct Case {
    int s;
    std::array<int, 3> rgb;
  } cases[] = {
      {0, {255, 0, 0}},     {100, {255, 100, 0}},  {255, {255, 255, 0}},  {256, {254, 255, 0}},
      {510, {0, 255, 0}},   {600, {0, 255, 90}},   {765, {0, 255, 255}},  {1020, {0, 0, 255}},
      {1100, {80, 0, 255}}, {1275, {255, 0, 254}}, {1400, {255, 0, 129}}, {1529, {255, 0, 0}},
  };
  auto enc = NewDepthToColour(2, 2, false);
  auto dec = NewColourToDepth(2, 2, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    ImageSample s = DepthSample(2, 2, std::vector<uint16_t>(4, c.s), 0, 1529);
    ASSERT_EQ(enc->ToColour(&s), nullptr);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(Pixel(enc->mColorisedRGB, p), c.rgb);
    EXPECT_EQ(s.data().size(), 2u * 2 * 3 / 2);
    EXPECT_EQ(s.min(), 0u);
    EXPECT_EQ(s.max(), 1529u);
    ASSERT_EQ(dec->ToDepth(&s), nullptr);
    const auto back = DepthValues(s.data());
    ASSERT_EQ(back.size(), 4u);
    // Positions 0 and 1529 are the same red and decode as 0.
    const int expected = c.s == 1529 ? 0 : c.s;
    for (uint16_t v : back) EXPECT_NEAR(v, expected, 1);
  }
}

TEST(DepthTest, RangeComesFromTheFrameWhenNoneIsGiven) {
  // One value per 2 x 2 block, since I420 shares a block's colour.
  const int w = 8, h = 2;
  const std::vector<uint16_t> values{300, 300, 500, 500, 800, 800, 1000, 1000,
                                     300, 300, 500, 500, 800, 800, 1000, 1000};
  auto enc = NewDepthToColour(w, h, false);
  ImageSample s = DepthSample(w, h, values, 0, 0);
  s.set_source("tof");
  ASSERT_EQ(enc->ToColour(&s), nullptr);
  EXPECT_EQ(s.min(), 300u);
  EXPECT_EQ(s.max(), 1000u);
  EXPECT_EQ(s.source(), "tof");
  EXPECT_EQ(s.imagetype(), ImageSample::DEPTH);
  EXPECT_EQ(Pixel(enc->mColorisedRGB, 0), (std::array<int, 3>{255, 0, 0}));  // s = 0
  EXPECT_EQ(Pixel(enc->mColorisedRGB, 7), (std::array<int, 3>{255, 0, 0}));  // s = 1529
  auto dec = NewColourToDepth(w, h, false);
  ASSERT_EQ(dec->ToDepth(&s), nullptr);
  const auto back = DepthValues(s.data());
  // Depth per hue position: 700 / 1529; one position of slack for the I420 step.
  for (int i : {2, 3, 4, 5}) EXPECT_NEAR(back[i], values[i], 1) << i;
}

TEST(DepthTest, ConstantImageSurvivesUnchanged) {
  auto enc = NewDepthToColour(4, 4, false);
  auto dec = NewColourToDepth(4, 4, false);
  for (auto [value, min, max] : {std::array<uint32_t, 3>{4321, 0, 0}, {0, 0, 0}, {777, 777, 777}}) {
    ImageSample s = DepthSample(4, 4, std::vector<uint16_t>(16, static_cast<uint16_t>(value)), min, max);
    ASSERT_EQ(enc->ToColour(&s), nullptr);
    EXPECT_EQ(Pixel(enc->mColorisedRGB, 5), (std::array<int, 3>{0, 0, 0}));  // empty range: black
    EXPECT_EQ(s.min(), value);
    EXPECT_EQ(s.max(), value);
    ASSERT_EQ(dec->ToDepth(&s), nullptr);
    EXPECT_EQ(DepthValues(s.data()), std::vector<uint16_t>(16, static_cast<uint16_t>(value)));
  }
}

TEST(DepthTest, ValuesOutsideTheRangeComeBackAtTheBlackPosition) {
  auto enc = NewDepthToColour(2, 2, false);
  auto dec = NewColourToDepth(2, 2, false);
  ImageSample s = DepthSample(2, 2, {99, 2000, 99, 2000}, 100, 1629);
  ASSERT_EQ(enc->ToColour(&s), nullptr);
  EXPECT_EQ(Pixel(enc->mColorisedRGB, 0), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(Pixel(enc->mColorisedRGB, 1), (std::array<int, 3>{0, 0, 0}));
  ASSERT_EQ(dec->ToDepth(&s), nullptr);
  EXPECT_EQ(DepthValues(s.data()), std::vector<uint16_t>(4, 100 + 1020));
}

TEST(DepthTest, OnlyTheLow16BitsOfTheRangeCount) {
  auto enc = NewDepthToColour(2, 2, false);
  // 65536 + 0 and 65536 + 1529: the range 0..1529 once truncated.
  ImageSample s = DepthSample(2, 2, {0, 256, 1020, 1275}, 65536, 65536 + 1529);
  ASSERT_EQ(enc->ToColour(&s), nullptr);
  EXPECT_EQ(Pixel(enc->mColorisedRGB, 1), (std::array<int, 3>{254, 255, 0}));
  EXPECT_EQ(Pixel(enc->mColorisedRGB, 3), (std::array<int, 3>{255, 0, 254}));
  EXPECT_EQ(s.min(), 65536u);
  EXPECT_EQ(s.max(), 65536u + 1529);
}

TEST(DepthTest, BadFramesLeaveTheSampleUnchanged) {
  auto enc = NewDepthToColour(4, 2, false);
  auto dec = NewColourToDepth(4, 2, false);
  ImageSample empty = DepthSample(4, 2, {}, 0, 0);
  const std::string before = empty.SerializeAsString();
  auto err = enc->ToColour(&empty);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->description(), "empty byte array");
  err = dec->ToDepth(&empty);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->description(), "error creating Mat from bytes: empty byte array");
  EXPECT_EQ(empty.SerializeAsString(), before);

  std::vector<ImageSample> bad;
  bad.push_back(DepthSample(4, 2, std::vector<uint16_t>(7, 1), 0, 0));  // one value short
  bad.push_back(DepthSample(2, 4, std::vector<uint16_t>(8, 1), 0, 0));  // other shape
  bad.push_back(DepthSample(4, 2, std::vector<uint16_t>(8, 1), 0, 0));
  bad.back().mutable_datashape()->RemoveLast();  // one DataShape entry
  for (auto& s : bad) {
    const std::string was = s.SerializeAsString();
    EXPECT_NE(enc->ToColour(&s), nullptr);
    EXPECT_EQ(s.SerializeAsString(), was);
  }
  ImageSample shortColour = DepthSample(4, 2, {}, 0, 100);
  shortColour.set_data(std::string(11, '\x10'));  // 4 x 2 I420 needs 12
  EXPECT_NE(dec->ToDepth(&shortColour), nullptr);
  EXPECT_EQ(shortColour.data(), std::string(11, '\x10'));
}

// The debug views change nothing in the result. Qt's highgui ends the process
// without a display; the offscreen platform needs none.
TEST(DepthTest, DebugViewsLeaveTheResultAlone) {
  qox_fixtures::ScopedEnv qt("QT_QPA_PLATFORM", "offscreen");
  const std::vector<uint16_t> values{0, 0, 700, 700, 0, 0, 700, 700};
  std::string plain, shown;
  for (bool show : {false, true}) {
    auto enc = NewDepthToColour(4, 2, show);
    auto dec = NewColourToDepth(4, 2, show);
    EXPECT_EQ(enc->mColorised.has_value(), show);
    EXPECT_EQ(dec->mMask3.has_value(), show);
    ImageSample s = DepthSample(4, 2, values, 0, 0);
    ASSERT_EQ(enc->ToColour(&s), nullptr);
    ASSERT_EQ(dec->ToDepth(&s), nullptr);
    (show ? shown : plain) = s.data();
  }
  EXPECT_EQ(shown, plain);
}

// A smooth ramp through VP8 at the stream's starting bitrate. The error is a
// few hue positions for most pixels (chroma is coded at a quarter of the
// resolution and quantised); half of the pixels stay within 1 % of the range
// and 95 % within 4 %. The red end of the cycle can flip a pixel to the other
// end, which the 5 % left over allows for.
TEST(DepthTest, RampSurvivesVideoCoding) {
  const int w = 320, h = 240;
  constexpr uint16_t kLo = 500, kHi = 8000;
  qox_fixtures::ScopedEnv codec("CODEC", "VP8");
  auto [encoder, err] = NewVideoEncoder(w, h, true, 500000);
  ASSERT_EQ(err, nullptr);
  auto decoder = NewVideoDecoder();
  auto colour = NewDepthToColour(w, h, false);
  auto depth = NewColourToDepth(w, h, false);
  const auto ramp = qox_fixtures::DepthRamp(w, h, kLo, kHi);
  for (int f = 0; f < 3; ++f) {
    ImageSample s = DepthSample(w, h, ramp, 0, 0);
    ASSERT_EQ(colour->ToColour(&s), nullptr);
    ASSERT_EQ(encoder->Encode(&s, 500000), nullptr);
    ASSERT_EQ(decoder->Decode(&s, nullptr), nullptr);
    ASSERT_EQ(depth->ToDepth(&s), nullptr);
    const auto back = DepthValues(s.data());
    ASSERT_EQ(back.size(), ramp.size());
    std::vector<double> errors;
    for (size_t i = 0; i < ramp.size(); ++i) errors.push_back(std::abs(double(back[i]) - ramp[i]));
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2], p95 = errors[errors.size() * 95 / 100];
    EXPECT_LE(median, 0.01 * (kHi - kLo)) << "frame " << f;
    EXPECT_LE(p95, 0.04 * (kHi - kLo)) << "frame " << f;
  }
}

// The per-pixel passes give the bytes of the whole-matrix form they replaced,
// both ways, for ranges taken from the frame, given, empty, and wrapped (Max
// below Min, whose 16-bit difference wraps when colouring and turns the scale
// negative when decoding). Colour to depth also runs over random I420 bytes,
// which reach colours no depth frame makes.
TEST(DepthTest, PerPixelPassesMatchTheWholeMatrixForm) {
  std::mt19937 random(7);
  auto randomDepth = [&](int w, int h, int lo, int hi) {
    std::uniform_int_distribution<int> value(lo, hi);
    std::vector<uint16_t> v(static_cast<size_t>(w) * h);
    for (auto& x : v) x = static_cast<uint16_t>(value(random));
    return v;
  };
  struct Case {
    const char* name;
    int w, h;
    std::vector<uint16_t> depth;
    uint32_t min, max;
  };
  const std::vector<Case> cases{
      {"ramp, own range", 64, 48, qox_fixtures::DepthRamp(64, 48, 500, 8000), 0, 0},
      {"full ramp, own range", 256, 256, qox_fixtures::DepthRamp(256, 256, 0, 65535), 0, 0},
      {"ramp, given range", 64, 48, qox_fixtures::DepthRamp(64, 48, 0, 3000), 700, 2500},
      {"ramp, one step per position", 1530, 2, qox_fixtures::DepthRamp(1530, 2, 0, 1529), 0, 1529},
      {"random, own range", 160, 120, randomDepth(160, 120, 0, 65535), 0, 0},
      {"random, narrow given range", 160, 120, randomDepth(160, 120, 990, 1110), 1000, 1100},
      {"random, odd range", 96, 64, randomDepth(96, 64, 0, 5000), 123, 4567},
      {"random, wrapped range", 96, 64, randomDepth(96, 64, 0, 65535), 40000, 1000},
      {"random, empty range", 32, 32, randomDepth(32, 32, 0, 100), 50, 50},
      {"random, high bits of the range", 32, 32, randomDepth(32, 32, 0, 3000), 65536 + 10, 65536 + 2000},
      {"explicit values", 4, 2, {0, 255, 256, 510, 1020, 1275, 1529, 1530}, 0, 1529},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = NewDepthToColour(c.w, c.h, false);
    orvane_video_reference::DepthToColour before(c.w, c.h);
    ImageSample fast = DepthSample(c.w, c.h, c.depth, c.min, c.max);
    ImageSample slow = fast;
    ASSERT_EQ(now->ToColour(&fast), nullptr);
    ASSERT_TRUE(before.ToColour(&slow));
    ASSERT_EQ(fast.SerializeAsString(), slow.SerializeAsString());
    EXPECT_EQ(now->mColorisedRGB.ToBytes(), before.mColorisedRGB.ToBytes());

    auto back = NewColourToDepth(c.w, c.h, false);
    orvane_video_reference::ColourToDepth backBefore(c.w, c.h);
    ImageSample noise = fast;
    std::string bytes(fast.data().size(), '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    noise.set_data(bytes);
    for (ImageSample* colour : {&fast, &noise}) {
      ImageSample other = *colour;
      ASSERT_EQ(back->ToDepth(colour), nullptr);
      ASSERT_TRUE(backBefore.ToDepth(&other));
      EXPECT_EQ(colour->SerializeAsString(), other.SerializeAsString());
    }
  }
}

// A frame the conversion cannot take is refused with the code of its side and
// leaves the sample as it was: odd sides (I420 halves them), no area, more
// than the bounds, or a DataShape that is not the stream's. Converters made
// from such a DataShape allocate nothing for it.
TEST(DepthTest, FramesOfUnusualSizesAreRefused) {
  struct Case {
    int w, h;  // the stream's size, also the frame's DataShape
  } cases[] = {{6, 5}, {5, 6}, {7, 7}, {1, 1}, {0, 4}, {4, 0}, {-2, 4}, {kMaxFrameSide + 2, 2},
               {1 << 14, 1 << 14}, {65536, 65536}, {1 << 30, 1 << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    // Enough bytes for the frames that fit in memory, a few for the rest.
    const int64_t pixels = int64_t{c.w} * c.h;
    const size_t bytes = pixels > 0 && pixels <= 1024 ? static_cast<size_t>(pixels) * 2 : 64;
    ImageSample s = DepthSample(2, 2, std::vector<uint16_t>(bytes / 2, 300), 0, 1000);
    s.set_datashape(0, static_cast<uint32_t>(c.w));
    s.set_datashape(1, static_cast<uint32_t>(c.h));
    const std::string was = s.SerializeAsString();
    auto enc = NewDepthToColour(c.w, c.h, false);
    Error err = enc->ToColour(&s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), Code::EncodeFault);
    EXPECT_EQ(s.SerializeAsString(), was);
    EXPECT_TRUE(enc->mColorisedRGB.Empty());

    auto dec = NewColourToDepth(c.w, c.h, false);
    err = dec->ToDepth(&s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), Code::DepthDecodeFailed);
    EXPECT_EQ(s.SerializeAsString(), was);
    EXPECT_TRUE(dec->mRgbMat.Empty());
  }
}

// The receive path as the sample decoding runs it: the stream's converter is
// made from the DataShape of its first coded frame, each later frame is
// decoded, then turned into depth. Frames of odd size and frames whose stream
// announced another size are refused with the depth decoding code; the sample
// then still holds the decoded colour frame. Run under AddressSanitizer too.
TEST(DepthTest, CodedFramesOfUnusualSizesThroughTheReceivePath) {
  struct Case {
    int w, h;              // the coded frames
    uint32_t shapeW, shapeH;  // the DataShape of the stream's first frame
    bool depth;            // whether the frames come back as depth
  } cases[] = {
      {6, 5, 6, 5, false},       {5, 6, 5, 6, false},        {7, 7, 7, 7, false},
      {3, 2, 3, 2, false},       {2, 2, 2, 2, true},         {18, 2, 18, 2, true},
      {2, 18, 2, 18, true},      {16, 16, 16, 16, true},     {16, 16, 65536, 65536, false},
      {16, 16, 1u << 31, 2, false}, {16, 16, 0, 0, false},
  };
  constexpr int kFrames = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " announced as " << c.shapeW << " x " << c.shapeH);
    const auto packets = qox_fixtures::Vp8Frames(c.w, c.h, kFrames);
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    auto decoder = NewVideoDecoder();
    auto depth = NewColourToDepth(static_cast<int>(c.shapeW), static_cast<int>(c.shapeH), false);
    for (const std::string& packet : packets) {
      ImageSample s;
      s.add_datashape(c.shapeW);
      s.add_datashape(c.shapeH);
      s.set_imagetype(ImageSample::DEPTH);
      s.set_compression(ImageSample::VP8);
      s.set_min(1000);
      s.set_max(2529);
      s.set_data(packet);
      ASSERT_EQ(decoder->Decode(&s, nullptr), nullptr);
      ASSERT_EQ(s.datashape(0), static_cast<uint32_t>(c.w));
      const std::string decoded = s.data();
      const Error err = depth->ToDepth(&s);
      if (!c.depth) {
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->code(), Code::DepthDecodeFailed);
        EXPECT_EQ(s.data(), decoded);
        continue;
      }
      ASSERT_EQ(err, nullptr);
      const auto values = DepthValues(s.data());
      ASSERT_EQ(values.size(), static_cast<size_t>(c.w) * c.h);
      // A green picture lies within the green third of the range.
      for (uint16_t v : values) EXPECT_TRUE(v >= 1000 + 255 && v <= 1000 + 765) << v;
    }
  }
}

}  // namespace
}  // namespace orvane_video
