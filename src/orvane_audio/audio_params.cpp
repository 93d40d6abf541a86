/*
 * Derives buffer and chunk sizes and the back-end list from the host's audio record. Both
 * buffer-size functions first force the record's transmit rate to 25, then give either the byte
 * count from ChunkBytes or a fixed number of milliseconds.
 */
#include "orvane_audio/audio_params.h"

#include <fmt/format.h>

#include <utility>

#include "orvane_perf/log.h"

namespace orvane_audio {
namespace {

using audiobind::Backend;

// Bytes of one signed 16-bit sample.
constexpr uint32_t kBytesPerSample = 2;

const std::pair<std::string_view, Backend> kBackendNames[] = {
    {"alsa", Backend::alsa},       {"wasapi", Backend::wasapi}, {"dsound", Backend::dsound},
    {"winmm", Backend::winmm},     {"pulse", Backend::pulse},   {"jack", Backend::jack},
    {"coreaudio", Backend::coreaudio}, {"sndio", Backend::sndio}, {"audio4", Backend::audio4},
    {"oss", Backend::oss},         {"opensl", Backend::opensl}, {"openal", Backend::openal},
    {"sdl", Backend::sdl},
};

// Changes the caller's record in place. A requested rate of 0 differs from 25 as well, so it is
// logged like any other.
void enforceTransmitRate(qox::structs::AudioParams& params) {
  if (params.transmitrate() != kTransmitRate) {
    orvane_perf::Log(
        "Transmit rate must always be set to 25 for optimal operation across all platforms. Overriding requested "
        "transmit rate");
  }
  params.set_transmitrate(kTransmitRate);
}

// A template so that the vector and the protobuf field share one loop. The result follows the
// order of the input, not that of the table.
template <typename Names>
std::vector<Backend> mapBackends(const Names& names) {
  std::vector<Backend> out;
  for (const std::string& name : names) {
    bool known = false;
    for (const auto& [text, backend] : kBackendNames) {
      if (name == text) {
        out.push_back(backend);
        known = true;
        break;
      }
    }
    if (!known) orvane_perf::Log("Backend {} unrecognised", name);
  }
  return out;
}

}  // namespace

std::string AudioParams::String() const {
  return fmt::format("Audio with {} channels @ {} sample rate and {} buffersize", mChannels, mSampleRate, mBufferSize);
}

std::vector<Backend> GetBackends(const std::vector<std::string>& names) { return mapBackends(names); }

std::vector<Backend> GetBackends(const google::protobuf::RepeatedPtrField<std::string>& names) {
  return mapBackends(names);
}

uint32_t ChunkBytes(uint32_t sampleRate, uint32_t channels) {
  // Unsigned 32-bit on purpose: the same numbers as every other client.
  return sampleRate * channels * kBytesPerSample / kTransmitRate;
}

uint32_t GetBufferSizeFrames(qox::structs::AudioParams& params) {
  enforceTransmitRate(params);
  return ChunkBytes(params.samplerate(), params.channels());
}

uint32_t GetBufferSizeMs(qox::structs::AudioParams& params) {
  enforceTransmitRate(params);
  return kBufferSizeMs;
}

}  // namespace orvane_audio
