/*
 * Checks the binding's value conversions and its refusals without opening an audio device. Result
 * codes go through errorFromResult, device ids through String and FromName, and sample blocks
 * through extractSlice, each compared with literal values. The later tests call the callbacks with
 * a key that was never issued and pass null handles, expecting an error value or a plain return.
 * No test leaves state that another one depends on.
 */
#include <gtest/gtest.h>

#include <string>

#include "audiobind/audiobind.h"

namespace audiobind {
namespace {

TEST(AudioResult, EveryCodeHasItsText) {
  // Written out again instead of shared with result.cpp, so a changed text or order there fails
  // here. Index i stands for code -(i + 1): index 34, "timeout", is code -35.
  const char* kTexts[] = {
      "generic error",
      "invalid args",
      "invalid operation",
      "out of memory",
      "format not supported",
      "no backend",
      "no device",
      "api not found",
      "device busy",
      "device busy",
      "device not started",
      "device not stopped",
      "device already started",
      "device already starting",
      "device already stopped",
      "device already stopping",
      "failed to map device buffer",
      "failed to unmap device buffer",
      "failed to init backend",
      "failed to read data from client",
      "failed to read data from device",
      "failed to send data to client",
      "failed to send data to device",
      "failed to open backend device",
      "failed to start backend device",
      "failed to stop backend device",
      "failed to configure backend device",
      "failed to create mutex",
      "failed to create event",
      "failed to create thread",
      "invalid device config",
      "access denied",
      "too large",
      "device unavailable",
      "timeout",
  };
  for (int i = 0; i < 35; ++i) {
    const Result result = -(i + 1);
    Error e = errorFromResult(result);
    // Stops the test on a null error, since the next lines dereference it.
    ASSERT_TRUE(e) << result;
    EXPECT_FALSE(e->success()) << result;
    EXPECT_EQ(e->code(), result);
    EXPECT_EQ(e->description(), std::string("mini_al: ") + kTexts[i]) << result;
    EXPECT_EQ(errorFromResult(result), e) << "made once, shared";
  }
}

TEST(AudioResult, SuccessIsNone) { EXPECT_EQ(errorFromResult(kSuccess), nullptr); }

TEST(AudioResult, TwoBusyCodesAreDistinctValuesWithOneText) {
  Error busy = errorFromResult(-9), notInitialised = errorFromResult(-10);
  EXPECT_NE(busy, notInitialised);
  EXPECT_NE(busy->code(), notInitialised->code());
  EXPECT_EQ(busy->description(), "mini_al: device busy");
  EXPECT_EQ(notInitialised->description(), "mini_al: device busy");
}

TEST(AudioResult, CodesOutsideTheTableAreGenericErrors) {
  // Both positive values, the code one past the table's end (-36) and one far beyond it fall back
  // to the first entry, code -1.
  for (Result result : {1, 7, -36, -1000}) {
    EXPECT_EQ(errorFromResult(result), errorFromResult(kGenericError)) << result;
  }
  EXPECT_EQ(errorFromResult(1)->description(), "mini_al: generic error");
}

TEST(AudioDeviceId, TextIsHexWithoutTrailingZeros) {
  DeviceID id;
  id.mBytes[0] = 0x0a;
  id.mBytes[1] = 0xff;
  EXPECT_EQ(id.String(), "0aff");
  // Trimming stops at one byte, so an id with nothing set prints "00" and not an empty text.
  EXPECT_EQ(DeviceID().String(), "00");
  // A zero byte inside the id stays; only the trailing ones go.
  id.mBytes[3] = 0x01;
  EXPECT_EQ(id.String(), "0aff0001");
}

TEST(AudioDeviceId, NameIsTheIdentity) {
  // Two hex digits for each ASCII byte: the seven letters give fourteen digits, from 64 for 'd' to
  // 74 for 't'.
  EXPECT_EQ(DeviceID::FromName("default").String(), "64656661756c74");
  EXPECT_EQ(DeviceID::FromName("default"), DeviceID::FromName("default"));
  EXPECT_NE(DeviceID::FromName("default"), DeviceID::FromName("Null Output"));
  // Longer names are cut so the last byte stays zero.
  const DeviceID longId = DeviceID::FromName(std::string(300, 'x'));
  std::string hex;
  // 'x' is 0x78, and 255 of the 300 characters fit into the 256-byte id.
  for (int i = 0; i < 255; ++i) hex += "78";
  EXPECT_EQ(longId.String(), hex);
  EXPECT_EQ(longId.mBytes[254], 'x');
  EXPECT_EQ(longId.mBytes[255], 0);
}

// Sizes are frames times channels times sample bytes, so 100 * 2 * 2 gives 400. In the last case
// 2^30 * 2 * 2 is 2^32, which would wrap to 0 in 32 bits; it reaches the cap only because the
// product is taken in 64 bits.
TEST(AudioSlice, CoversFramesTimesChannelsTimesSampleBytes) {
  // One byte is enough, as extractSlice only builds a view and never touches the samples.
  uint8_t buffer[1];
  EXPECT_EQ(extractSlice(100, 2, kFormatS16, buffer).size(), 400u);
  EXPECT_EQ(extractSlice(100, 1, kFormatS24, buffer).size(), 300u);
  EXPECT_EQ(extractSlice(10, 3, kFormatF32, buffer).size(), 120u);
  EXPECT_TRUE(extractSlice(100, 2, kFormatS16, nullptr).empty());
  // Never longer than 2^30 bytes (the view is not read here).
  EXPECT_EQ(extractSlice(1u << 30, 2, kFormatS16, buffer).size(), size_t{1} << 30);
}

TEST(AudioSlice, BytesPerSample) {
  EXPECT_EQ(BytesPerSample(kFormatU8), 1u);
  EXPECT_EQ(BytesPerSample(kFormatS16), 2u);
  EXPECT_EQ(BytesPerSample(kFormatS24), 3u);
  EXPECT_EQ(BytesPerSample(kFormatS32), 4u);
  EXPECT_EQ(BytesPerSample(kFormatF32), 4u);
  // An unknown format counts as 0 bytes, which makes extractSlice return an empty view.
  EXPECT_EQ(BytesPerSample(kFormatUnknown), 0u);
}

TEST(AudioCallbacks, UnregisteredDevicesFindNothing) {
  uint8_t buffer[64] = {};
  // Keys count up from 1, so the largest 64-bit value is not reached in practice.
  const uint64_t kNeverIssued = ~uint64_t{0};
  EXPECT_EQ(SendCallback(kNeverIssued, 16, buffer), 0u) << "fed 0 frames";
  RecvCallback(kNeverIssued, 16, buffer);
  StopCallback(kNeverIssued);
  LogCallback(kNeverIssued, kNeverIssued, "nobody listens");
}

TEST(AudioContext, BackEndsThisPlatformLacksGiveNoBackend) {
  // apiOf has no RtAudio api for any of these three.
  auto [context, err] = InitContext({Backend::wasapi, Backend::coreaudio, Backend::sdl}, ContextConfig{}, nullptr);
  EXPECT_FALSE(context);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code(), kNoBackend);
  EXPECT_EQ(err->description(), "mini_al: no backend");
}

TEST(AudioContext, NullHandlesAreRefused) {
  Context none;
  EXPECT_EQ(none.Devices(DeviceType::Capture).second, errorFromResult(kInvalidArgs));
  EXPECT_EQ(InitDevice(none, DeviceType::Capture, nullptr, DeviceConfig{}, {}).second, errorFromResult(kInvalidArgs));
  AllocatedContext empty;
  empty.Free();  // freeing nothing is harmless
}

}  // namespace
}  // namespace audiobind
