#pragma once
// The audio settings of a session and the rules that derive them from the
// schema record the host sends at setup.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "audiobind/audiobind.h"
#include "qox_structs.pb.h"

namespace orvane_audio {

// Audio chunks travel at this rate: one chunk is 40 ms of sound.
inline constexpr uint32_t kTransmitRate = 25;
// The device buffer in milliseconds mode.
inline constexpr uint32_t kBufferSizeMs = 40;

struct AudioParams {
  std::vector<audiobind::Backend> mBackends;  // tried in order; empty: the binding's own order
  uint32_t mSampleRate = 0;                   // frames per second
  uint32_t mChannels = 0;
  // Frames mode: the chunk size in bytes, also given to the device as its
  // buffer size in frames. Milliseconds mode: the device buffer in ms.
  uint32_t mBufferSize = 0;
  bool mSizeInFrames = false;
  std::string mDeviceID;  // DeviceID text of the device to open; empty: the default device

  // "Audio with <mChannels> channels @ <mSampleRate> sample rate and <mBufferSize> buffersize"
  std::string String() const;
};

// Maps back-end names, exactly and in lower case ("alsa", "pulse", "jack", ...).
// Other names are logged as unrecognised and skipped; duplicates stay.
std::vector<audiobind::Backend> GetBackends(const std::vector<std::string>& names);
std::vector<audiobind::Backend> GetBackends(const google::protobuf::RepeatedPtrField<std::string>& names);

// Frames mode: the bytes of 16-bit audio in 40 ms, (SampleRate x Channels x 2)
// / 25 in unsigned 32-bit arithmetic (1280 for 16 kHz mono). Milliseconds
// mode: 40. Both set the record's TransmitRate to 25, logging a warning when
// it asked for another rate.
uint32_t GetBufferSizeFrames(qox::structs::AudioParams& params);
uint32_t GetBufferSizeMs(qox::structs::AudioParams& params);

// The size of one capture chunk: the bytes of 16-bit audio in 40 ms, in
// either mode. 0 when the rate and channel count are too small for a single
// byte, which the manager refuses.
uint32_t ChunkBytes(uint32_t sampleRate, uint32_t channels);

}  // namespace orvane_audio
