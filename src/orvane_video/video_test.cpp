/*
 * Runs the encoder and decoder against real libavcodec codecs and checks the packets, error codes
 * and texture bytes they produce. A sample is converted in place: Encode swaps its raw I420 bytes
 * for a packet, and Decode swaps the packet for I420 again or, given a usable texture block,
 * writes pixels there and leaves the data empty. Both objects carry state from call to call, so
 * the packets of a stream go through one pair in order. Coding is lossy, so pictures are compared
 * by PSNR, while refused samples are compared for equality.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "fixtures/common/scoped_env.h"
#include "fixtures/media/video_frames.h"
#include "orvane_video/decoder.h"
#include "orvane_video/encoder.h"
#include "orvane_video/texture.h"

namespace orvane_video {
namespace {

using qox::data::ImageSample;
using qox_fixtures::MovingPattern;

using qox_fixtures::ScopedEnv;

// Tests that check how the bitrate is stored pass other values, so a match there cannot come from
// this default.
constexpr int kBitrate = 2'000'000;

// The shape is width first, then height. The data is not checked against it, which lets tests
// build samples that are too short or empty.
ImageSample RawImage(int w, int h, const std::string& data) {
  ImageSample s;
  s.add_datashape(static_cast<uint32_t>(w));
  s.add_datashape(static_cast<uint32_t>(h));
  s.set_compression(ImageSample::RAW);
  s.set_data(data);
  return s;
}

// Callers must test the result with ASSERT_TRUE: a function that returns a value cannot use ASSERT
// macros, so a failure here is recorded and a null pointer still comes back.
std::unique_ptr<VideoEncoder> MakeEncoder(const char* codec, int w, int h) {
  // The variable has to be set before NewVideoEncoder, which picks the codec from it.
  ScopedEnv env("CODEC", codec);
  auto [enc, err] = NewVideoEncoder(w, h, true, kBitrate);
  EXPECT_EQ(err, nullptr) << orvane_error::ToString(err);
  // A structured binding is not moved implicitly on return and a unique_ptr cannot be copied, so
  // the move must be spelled out.
  return std::move(enc);
}

// The reference texture of an I420 frame.
std::vector<uint8_t> ReferenceTexture(const std::string& i420, int w, int h, int order) {
  // The planes lie back to back: at 64 x 48, Y takes 3072 bytes, U starts at 3072 and V at 3072 *
  // 5 / 4 = 3840, with the end at 4608. This holds for even sizes only.
  const auto* y = reinterpret_cast<const uint8_t*>(i420.data());
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  I420ToTextureReference({y, y + w * h, y + w * h * 5 / 4, w, w / 2}, w, h, out.data(), order);
  return out;
}

// The preference for VP8 counts only while CODEC is unset. A recognised name overrides it, and a
// name with no encoder here, such as AV1, gives VP8 even when VP9 was preferred.
TEST(VideoEncoderTest, CodecChoice) {
  struct Case {
    const char* env;
    bool preferVP8;
    Compression format;
    int32_t codec;
  } cases[] = {
      {nullptr, true, ImageSample::VP8, kCodecVP8},  {nullptr, false, ImageSample::VP9, kCodecVP9},
      {"vp8", false, ImageSample::VP8, kCodecVP8},   {"AV1", false, ImageSample::VP8, kCodecVP8},
      {"H264", true, ImageSample::H264, kCodecH264}, {"H265", true, ImageSample::H265, kCodecH265},
      {"VP9", true, ImageSample::VP9, kCodecVP9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("CODEC", c.env);
    auto [enc, err] = NewVideoEncoder(64, 48, c.preferVP8, 300000);
    ASSERT_EQ(err, nullptr) << orvane_error::ToString(err);
    EXPECT_EQ(enc->mFormat, c.format);
    EXPECT_EQ(enc->mCodec.codec, c.codec);
    EXPECT_EQ(enc->mBitrate, 300000);
    EXPECT_EQ(enc->mWidth, 64);
    EXPECT_EQ(enc->mHeight, 48);
  }
}

// Each pair breaks one rule: odd width, odd height, zero width, zero height, and a width that is
// even but far too large. Odd sizes fail because 4:2:0 chroma has half the columns and rows.
TEST(VideoEncoderTest, RefusesSizesI420CannotHold) {
  ScopedEnv env("CODEC", "VP8");
  for (auto [w, h] : {std::pair{63u, 48u}, {64u, 47u}, {0u, 48u}, {64u, 0u}, {100000u, 2u}}) {
    auto [enc, err] = NewVideoEncoder(w, h, true, kBitrate);
    EXPECT_EQ(enc, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), 50);
    EXPECT_EQ(err->description(), "error starting a new encoder");
  }
}

// The codec refuses to open: code 50, and what was made is released (the
// leak checker of the sanitizer build watches).
// (libx264 itself keeps a few bytes of a failed open, so VP8 shows it.)
TEST(VideoEncoderTest, FailedOpenIsReported) {
  ScopedEnv env("CODEC", "VP8");
  // VP8 stores its width in 14 bits, so 16383 is the limit and 16384 is one too many. Both sizes
  // are even, so the parity rule is not what refuses them.
  auto [enc, err] = NewVideoEncoder(16384, 2, true, kBitrate);  // wider than VP8 allows
  EXPECT_EQ(enc, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code(), 50);
  EXPECT_EQ(err->description(), "error starting a new encoder");
}

// The FFmpeg log level is global to the process and outlives the encoder. The values that must not
// change it therefore run first, and the level found at the start is put back for later tests.
TEST(VideoEncoderTest, VerboseSwitchesFfmpegToDebugOnlyForOne) {
  const int before = av_log_get_level();
  for (const char* value : {"true", "10"}) {
    ScopedEnv verbose("VERBOSE", value);
    auto enc = MakeEncoder("VP8", 64, 48);
    EXPECT_EQ(av_log_get_level(), before) << value;
  }
  {
    ScopedEnv verbose("VERBOSE", "1");
    auto enc = MakeEncoder("VP8", 64, 48);
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
  }
  av_log_set_level(before);
}

TEST(VideoEncoderTest, StampsFramesFromOneAndCopiesThePacket) {
  auto enc = MakeEncoder("VP8", 64, 48);
  ASSERT_TRUE(enc);
  for (int i = 1; i <= 3; ++i) {
    ImageSample s = RawImage(64, 48, MovingPattern(64, 48, i));
    s.set_source("cam");
    s.set_min(7);
    // This bitrate differs from the one the encoder was made with, so the check after the loop
    // shows that Encode takes over the value it is given.
    ASSERT_EQ(enc->Encode(&s, 123456), nullptr);
    EXPECT_EQ(enc->mCodec.pts, i);
    EXPECT_EQ(s.compression(), ImageSample::VP8);
    EXPECT_GT(s.data().size(), 0u);
    // The raw frame has 4608 bytes; a smaller size shows that the packet has replaced it.
    EXPECT_LT(s.data().size(), 64u * 48 * 3 / 2);
    EXPECT_EQ(s.source(), "cam");
    EXPECT_EQ(s.min(), 7u);
    EXPECT_EQ(s.datashape_size(), 2);
  }
  EXPECT_EQ(enc->mBitrate, 123456);
}

// One encoder serves all cases, so a refused frame must also not stop the next one from being
// judged on its own. Code 51 means a well-formed frame of the wrong size, 55 a sample whose shape
// or data is incomplete.
TEST(VideoEncoderTest, BadFramesLeaveTheSampleUnchanged) {
  auto enc = MakeEncoder("VP8", 64, 48);
  ASSERT_TRUE(enc);
  struct Case {
    const char* name;
    ImageSample sample;
    int code;
  };
  ImageSample oneEntry = RawImage(64, 48, MovingPattern(64, 48, 0));
  oneEntry.mutable_datashape()->RemoveLast();
  std::string shortData = MovingPattern(64, 48, 0);
  // Leaves 4607 of the 4608 bytes, the smallest possible shortfall.
  shortData.pop_back();
  Case cases[] = {
      {"other size", RawImage(32, 24, MovingPattern(32, 24, 0)), 51},
      {"one DataShape entry", oneEntry, 55},
      {"one byte short", RawImage(64, 48, shortData), 55},
      {"no data", RawImage(64, 48, ""), 55},
      // The data checks come before the size comparison.
      {"other size and short", RawImage(640, 480, MovingPattern(64, 48, 0)), 55},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The serialized form covers the whole message, so a change to any field would show, not just
    // one to the data.
    const std::string before = c.sample.SerializeAsString();
    const auto err = enc->Encode(&c.sample, kBitrate);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), c.code);
    if (c.code == 51) {
      EXPECT_EQ(err->description(), "Incoming image is not of expected dimensions");
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the text is left open.
      EXPECT_EQ(err->description().rfind("panic occurred: ", 0), 0u) << err->description();
    }
    EXPECT_EQ(c.sample.SerializeAsString(), before);
  }
}

// The codec's own refusals, reached through real libavcodec states: an
// encoder that is draining refuses new frames (48), and one with a lookahead
// holds its first packets back (46). Either way the sample stays as it was.
TEST(VideoEncoderTest, CodecRefusalsKeepTheSample) {
  struct Case {
    const char* name;
    // Puts the opened encoder's codec into the state under test.
    void (*prepare)(VideoEncoder& enc);
    int code;
    const char* description;
  };
  const Case cases[] = {
      {"draining: the frame is refused",
       [](VideoEncoder& enc) { ASSERT_EQ(avcodec_send_frame(enc.mCodec.ctx.get(), nullptr), 0); }, 48,
       "Error while sending a frame to encoder: End of file\n"},
      {"lookahead: no packet yet",
       [](VideoEncoder& enc) {
         // libx264's default preset looks ahead many frames before the first
         // packet leaves; the codec state is swapped for one opened that way.
         const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
         // Pixel format, size and time base must be set before avcodec_open2. The size is the
         // encoder's own, so the test frame fits the swapped context.
         CodecContextPtr ctx(avcodec_alloc_context3(codec));
         ASSERT_TRUE(ctx);
         ctx->pix_fmt = AV_PIX_FMT_YUV420P;
         ctx->width = enc.mWidth;
         ctx->height = enc.mHeight;
         ctx->time_base = AVRational{1, 30};
         ASSERT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
         // The encoder now owns this context in place of the one it was opened with.
         enc.mCodec.ctx = std::move(ctx);
       },
       46, "Error while receiving packet from decoder: Resource temporarily unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh encoder, because prepare leaves its codec unable to deliver a packet
    // for the frame.
    auto enc = MakeEncoder("H264", 64, 48);
    ASSERT_TRUE(enc);
    c.prepare(*enc);
    // An ASSERT inside prepare returns only from the lambda, so the test has to stop itself here.
    if (testing::Test::HasFatalFailure()) return;
    ImageSample s = RawImage(64, 48, MovingPattern(64, 48, 0));
    const std::string before = s.SerializeAsString();
    const auto err = enc->Encode(&s, kBitrate);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), c.code);
    EXPECT_FALSE(err->success());
    EXPECT_EQ(err->description(), c.description);
    EXPECT_EQ(s.SerializeAsString(), before);
  }
}

TEST(VideoEncoderTest, CloseAfterANormalDrainReportsNothing) {
  auto enc = MakeEncoder("H264", 64, 48);
  ASSERT_TRUE(enc);
  ImageSample s = RawImage(64, 48, MovingPattern(64, 48, 0));
  ASSERT_EQ(enc->Encode(&s, kBitrate), nullptr);
  // Capturing starts after the encode, so only what Close prints is examined.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(enc->Close(), nullptr);
  EXPECT_EQ(enc->Close(), nullptr);  // repeated: nothing left to free
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // libx264 prints its own statistics when it closes; the drain adds nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Error during encoding flush"), std::string::npos);
}

// Every codec gives every frame its packet at once, and the decoder turns it
// back into I420 close to the source.
TEST(VideoRoundTripTest, EveryFrameDecodesAtOnce) {
  const int w = 160, h = 120;
  for (const char* codec : {"H264", "VP8", "VP9", "H265"}) {
    SCOPED_TRACE(codec);
    auto enc = MakeEncoder(codec, w, h);
    ASSERT_TRUE(enc);
    // One decoder per codec takes all three frames, since later packets may be predicted from
    // earlier ones.
    auto dec = NewVideoDecoder();
    for (int f = 0; f < 3; ++f) {
      const std::string src = MovingPattern(w, h, f);
      ImageSample s = RawImage(w, h, src);
      s.set_imagetype(ImageSample::RGB);
      ASSERT_EQ(enc->Encode(&s, kBitrate), nullptr) << "frame " << f;
      // Without a texture the decoder delivers I420 bytes in the sample.
      const auto err = dec->Decode(&s, nullptr);
      ASSERT_EQ(err, nullptr) << "frame " << f << ": " << orvane_error::ToString(err);
      EXPECT_EQ(s.compression(), ImageSample::RAW);
      ASSERT_EQ(s.data().size(), src.size());
      // With a peak of 255, 30 dB is a mean squared error of about 65: loose enough for lossy
      // coding, but a misplaced plane or a stale frame should fall below it.
      EXPECT_GT(qox_fixtures::PsnrI420(src, s.data()), 30.0) << "frame " << f;
    }
    EXPECT_EQ(dec->CodecId(), enc->mCodec.codec);
  }
}

// The format is checked before any codec is opened, so the decoder stays closed and the data stays
// put. Values with a known name are reported by name, others by number, as with 17.
TEST(VideoDecoderTest, UnknownFormatsAreRefused) {
  for (auto [value, text] : {std::pair{3, "unrecognised video format JPG"}, {4, "unrecognised video format RAW"},
                             {17, "unrecognised video format 17"}}) {
    auto dec = NewVideoDecoder();
    ImageSample s = RawImage(64, 48, "abc");
    s.set_compression(static_cast<Compression>(value));
    const auto err = dec->Decode(&s, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), 49);
    EXPECT_EQ(err->description(), text);
    EXPECT_FALSE(dec->IsOpen());
    EXPECT_EQ(s.data(), "abc");
  }
}

// A first packet the codec cannot open with leaves the decoder closed; the
// next packet opens it (the failed attempt's context is released first).
TEST(VideoDecoderTest, FailedOpenIsRetried) {
  auto enc = MakeEncoder("H265", 64, 48);
  ASSERT_TRUE(enc);
  auto dec = NewVideoDecoder();
  ImageSample junk = RawImage(64, 48, std::string(50, '\x01'));
  // The format must be a supported one, or the sample would be refused as unknown before any open
  // is tried.
  junk.set_compression(ImageSample::H265);
  auto err = dec->Decode(&junk, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code(), 49);
  EXPECT_EQ(err->description(), "Decode Error: open codec failed");
  EXPECT_FALSE(dec->IsOpen());
  // The junk never passed through the encoder, so the first packet here is the encoder's first and
  // can start a stream.
  for (int f = 0; f < 2; ++f) {
    const std::string src = MovingPattern(64, 48, f);
    ImageSample s = RawImage(64, 48, src);
    ASSERT_EQ(enc->Encode(&s, kBitrate), nullptr);
    ASSERT_EQ(dec->Decode(&s, nullptr), nullptr);
    EXPECT_TRUE(dec->IsOpen());
    EXPECT_GT(qox_fixtures::PsnrI420(src, s.data()), 30.0);
  }
}

TEST(VideoDecoderTest, BrokenPacketsFailAndLeaveTheSample) {
  auto enc = MakeEncoder("H264", 64, 48);
  ASSERT_TRUE(enc);
  auto dec = NewVideoDecoder();
  ImageSample good = RawImage(64, 48, MovingPattern(64, 48, 0));
  ASSERT_EQ(enc->Encode(&good, kBitrate), nullptr);
  // Opens the decoder with a good packet, so the failures below come from packet handling (45 or
  // 47) and not from opening (49).
  ASSERT_EQ(dec->Decode(&good, nullptr), nullptr);

  ImageSample empty = RawImage(64, 48, "");
  empty.set_compression(ImageSample::H264);
  auto err = dec->Decode(&empty, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code(), 45);
  EXPECT_EQ(err->description(), "Decode Error: Error while sending a packet to the decoder: Invalid argument\n");

  ImageSample junk = RawImage(64, 48, std::string(100, '\x07'));
  junk.set_compression(ImageSample::H264);
  err = dec->Decode(&junk, nullptr);
  ASSERT_NE(err, nullptr);
  // Junk may be rejected when the packet is sent (45) or when a frame is fetched (47); either is
  // accepted.
  EXPECT_TRUE(err->code() == 45 || err->code() == 47) << orvane_error::ToString(err);
  EXPECT_EQ(junk.data(), std::string(100, '\x07'));
  EXPECT_EQ(junk.compression(), ImageSample::H264);

  // The decoder still works afterwards.
  ImageSample next = RawImage(64, 48, MovingPattern(64, 48, 1));
  ASSERT_EQ(enc->Encode(&next, kBitrate), nullptr);
  EXPECT_EQ(dec->Decode(&next, nullptr), nullptr);
}

class TextureFixture : public testing::Test {
 protected:
  // Encodes the next frame of the pattern at the encoder's size.
  ImageSample NextPacket(VideoEncoder& enc, std::string* source = nullptr) {
    // The counter belongs to the fixture object, which is new for each test. Two encoders in one
    // test share it, so each call gets a different picture.
    std::string src = MovingPattern(enc.mWidth, enc.mHeight, frame_++);
    ImageSample s = RawImage(enc.mWidth, enc.mHeight, src);
    s.set_imagetype(ImageSample::RGB);
    EXPECT_EQ(enc.Encode(&s, kBitrate), nullptr);
    // The sample already holds its own copy, so the uncompressed picture can be moved out for the
    // caller to compare with.
    if (source) *source = std::move(src);
    return s;
  }
  int frame_ = 0;
};

TEST_F(TextureFixture, BoundFrameIsSkippedThenEveryFrameLandsInTheBlock) {
  const int w = 96, h = 64;
  auto enc = MakeEncoder("H264", w, h);
  ASSERT_TRUE(enc);
  auto dec = NewVideoDecoder();
  std::vector<uint8_t> block(w * h * 4, 0);
  // The texture refers to the block's memory, so the decoder's writes are read back through the
  // vector. The 1 selects R, G, B, A, matching the order passed to ReferenceTexture below.
  orvane_msgs::MemMappedTexture tex{block, 1};

  ImageSample first = NextPacket(*enc);
  testing::internal::CaptureStdout();
  ASSERT_EQ(dec->Decode(&first, &tex), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "texture buffer assigned in C");
  // The binding frame yields neither bytes nor pixels: the picture is dropped.
  EXPECT_TRUE(first.data().empty());
  EXPECT_EQ(first.compression(), ImageSample::RAW);
  EXPECT_EQ(block, std::vector<uint8_t>(w * h * 4, 0)) << "the binding frame is not written";

  // A later block for the same stream is not taken up.
  std::vector<uint8_t> other(w * h * 4, 0);
  orvane_msgs::MemMappedTexture otherTex{other, 0};
  for (int i = 0; i < 3; ++i) {
    std::string src;
    ImageSample s = NextPacket(*enc, &src);
    // Only the first round passes the bound texture again. The later ones offer the other block,
    // yet the pixels must still arrive in the first.
    ASSERT_EQ(dec->Decode(&s, i == 0 ? &tex : &otherTex), nullptr);
    EXPECT_TRUE(s.data().empty());
    EXPECT_GT(qox_fixtures::PsnrTexture(block, ReferenceTexture(src, w, h, 1)), 30.0) << "frame " << i;
    // Alpha is every fourth byte from offset 3, and the block began as zeros, so 255 throughout
    // shows that all pixels were written.
    for (size_t p = 3; p < block.size(); p += 4) ASSERT_EQ(block[p], 255);
  }
  EXPECT_EQ(other, std::vector<uint8_t>(w * h * 4, 0));
}

// The block is exactly as large as the host made it: AddressSanitizer reports
// any write past it.
TEST_F(TextureFixture, TooSmallBlockIsNeverWritten) {
  auto small = MakeEncoder("VP8", 320, 240);
  auto large = MakeEncoder("VP8", 640, 480);
  ASSERT_TRUE(small && large);
  auto dec = NewVideoDecoder();
  std::vector<uint8_t> block(320 * 240 * 4, 0);
  orvane_msgs::MemMappedTexture tex{block, 0};

  ImageSample s = NextPacket(*small);
  ASSERT_EQ(dec->Decode(&s, &tex), nullptr);  // binds
  std::string src;
  s = NextPacket(*small, &src);
  ASSERT_EQ(dec->Decode(&s, &tex), nullptr);
  EXPECT_TRUE(s.data().empty());
  EXPECT_GT(qox_fixtures::PsnrTexture(block, ReferenceTexture(src, 320, 240, 0)), 30.0);
  // A snapshot of the last frame that fitted, to show that the larger ones leave the block
  // untouched.
  const std::vector<uint8_t> written = block;

  // The stream grows to 640 x 480: the decoder's own buffers follow, the block
  // is left alone and the frame arrives as bytes of its real size.
  for (int i = 0; i < 2; ++i) {
    s = NextPacket(*large, &src);
    // The sample now claims the old size. The decoder must go by the decoded picture, which needs
    // 640 * 480 * 4 = 1228800 bytes while the block has 307200; trusting the claim would overrun
    // it.
    s.set_datashape(0, 320);
    s.set_datashape(1, 240);
    ASSERT_EQ(dec->Decode(&s, &tex), nullptr);
    EXPECT_EQ(block, written);
    ASSERT_EQ(s.data().size(), 640u * 480 * 3 / 2);
    EXPECT_EQ(s.datashape(0), 640u);
    EXPECT_EQ(s.datashape(1), 480u);
    EXPECT_GT(qox_fixtures::PsnrI420(src, s.data()), 30.0);
  }

  // A block too small from the start is never written either.
  auto dec2 = NewVideoDecoder();
  // One byte less than the 307200 a 320 x 240 picture needs, the tightest case of the size check.
  std::vector<uint8_t> tiny(320 * 240 * 4 - 1, 0);
  orvane_msgs::MemMappedTexture tinyTex{tiny, 0};
  // A block's first frame may be skipped for binding alone, so further rounds are needed to show
  // that the size is what prevents the write.
  for (int i = 0; i < 3; ++i) {
    s = NextPacket(*small);
    ASSERT_EQ(dec2->Decode(&s, &tinyTex), nullptr);
  }
  EXPECT_EQ(tiny, std::vector<uint8_t>(320 * 240 * 4 - 1, 0));
  EXPECT_EQ(s.data().size(), 320u * 240 * 3 / 2);
}

// One H.264 4:4:4 intra frame of mid grey, coded with libx264 directly.
std::string Yuv444Packet(int w, int h) {
  // Returns an empty string when a codec or buffer step fails, which the caller must check.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUV444P;
  ctx->time_base = AVRational{1, 30};
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  // Without lookahead or frame delay the packet is ready after a single frame; otherwise the
  // receive call below would find none.
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV444P;
  frame->width = w;
  frame->height = h;
  // The buffer is sized from the format, width and height, so these must be set first.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
  // In 4:4:4 all three planes have the full size. Rows are filled one by one because linesize may
  // be wider than the picture.
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < h; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, static_cast<size_t>(w));
  PacketPtr pkt(av_packet_alloc());
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_receive_packet(ctx.get(), pkt.get()) < 0) return {};
  // Copies by explicit size, since a packet may contain zero bytes, and before the packet is
  // released.
  return std::string(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
}

// Only planar 4:2:0 has the layout of the texture and of I420 bytes: a 4:4:4
// stream is refused and nothing is written.
TEST_F(TextureFixture, OnlyPlanar420IsConverted) {
  const std::string packet = Yuv444Packet(64, 48);
  ASSERT_FALSE(packet.empty());
  auto dec = NewVideoDecoder();
  std::vector<uint8_t> block(64 * 48 * 4, 0);
  orvane_msgs::MemMappedTexture tex{block, 0};
  // The second round repeats the packet, so a refusal that only held for the first frame would
  // show up.
  for (int i = 0; i < 2; ++i) {
    ImageSample s = RawImage(64, 48, packet);
    s.set_compression(ImageSample::H264);
    const auto err = dec->Decode(&s, &tex);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), 47);
    EXPECT_EQ(err->description(),
              "Decode Error:  Error while receiving a frame from the decoder: Function not implemented\n");
    EXPECT_EQ(s.data(), packet);
  }
  EXPECT_EQ(block, std::vector<uint8_t>(64 * 48 * 4, 0));
}

TEST_F(TextureFixture, DepthStreamKeepsDeliveringBytes) {
  auto enc = MakeEncoder("VP8", 64, 48);
  ASSERT_TRUE(enc);
  auto dec = NewVideoDecoder();
  std::vector<uint8_t> block(64 * 48 * 4, 0);
  orvane_msgs::MemMappedTexture tex{block, 0};
  for (int i = 0; i < 2; ++i) {
    ImageSample s = NextPacket(*enc);
    // Replaces the RGB type set by NextPacket. With DEPTH the offered texture is never bound, so
    // both rounds deliver 4608 bytes of I420.
    s.set_imagetype(ImageSample::DEPTH);
    ASSERT_EQ(dec->Decode(&s, &tex), nullptr);
    EXPECT_EQ(s.data().size(), 64u * 48 * 3 / 2);
    EXPECT_EQ(s.compression(), ImageSample::RAW);
  }
  EXPECT_FALSE(dec->HasTexture());
  EXPECT_EQ(block, std::vector<uint8_t>(64 * 48 * 4, 0));
}

}  // namespace
}  // namespace orvane_video
