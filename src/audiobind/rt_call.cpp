/*
 * Translates between RtAudio's vocabulary and the binding's. On the way in, apiOf and rtFormatOf
 * turn a back end or sample format into RtAudio's value, or nothing where there is no match. On
 * the way out, toDeviceInfo converts a device description and toResult a failure, while deliver
 * passes on the messages that runRt collected.
 */
#include "audiobind/rt_call.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace audiobind::detail {

// Points at a record on runRt's stack, and is null outside such a call; runRt restores the
// previous value, so calls can nest.
thread_local Collected* tCall = nullptr;

// Messages go out in the order they were raised, warnings included.
void deliver(uint64_t contextKey, uint64_t deviceKey, const Collected& collected) {
  for (const RtMessage& m : collected.mMessages) LogCallback(contextKey, deviceKey, m.text);
}

Result toResult(RtAudioError::Type type, Operation op) {
  switch (type) {
    case RtAudioError::MEMORY_ERROR:
      return kOutOfMemory;
    case RtAudioError::THREAD_ERROR:
      return kFailedToCreateThread;
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::INVALID_DEVICE:
      return kNoDevice;
    case RtAudioError::INVALID_PARAMETER:
      // The same RtAudio error is blamed on the device config only while a stream is being opened.
      return op == Operation::Open ? kInvalidDeviceConfig : kInvalidArgs;
    case RtAudioError::INVALID_USE:
      return kInvalidOperation;
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
      switch (op) {
        case Operation::Open:
          return kFailedToOpenBackendDevice;
        case Operation::Start:
          return kFailedToStartBackendDevice;
        case Operation::Stop:
          return kFailedToStopBackendDevice;
        case Operation::List:
          return kGenericError;
      }
      // Reached only if op holds a value outside the enumeration.
      return kGenericError;
    default:
      return kGenericError;
  }
}

std::optional<RtAudio::Api> apiOf(Backend backend) {
  switch (backend) {
    case Backend::alsa:
      return RtAudio::LINUX_ALSA;
    case Backend::pulse:
      return RtAudio::LINUX_PULSE;
    case Backend::jack:
      return RtAudio::UNIX_JACK;
    case Backend::oss:
      return RtAudio::LINUX_OSS;
    default:
      return std::nullopt;
  }
}

// A back end that apiOf can name may still be absent from the RtAudio build in use.
bool compiledIn(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

std::optional<RtAudioFormat> rtFormatOf(FormatType format) {
  switch (format) {
    case kFormatS16:
      return RTAUDIO_SINT16;
    case kFormatS24:
      return RTAUDIO_SINT24;
    case kFormatS32:
      return RTAUDIO_SINT32;
    case kFormatF32:
      return RTAUDIO_FLOAT32;
    default:
      return std::nullopt;  // RtAudio has no unsigned 8-bit samples
  }
}

DeviceInfo toDeviceInfo(const RtAudio::DeviceInfo& info, uint32_t channels) {
  DeviceInfo out;
  out.mID = DeviceID::FromName(info.name);
  // Reads mName.size() bytes out of the id, so the name array must not be larger than the id.
  std::memcpy(out.mName.data(), out.mID.mBytes.data(), out.mName.size());
  const std::pair<RtAudioFormat, FormatType> formats[] = {
      {RTAUDIO_SINT16, kFormatS16}, {RTAUDIO_SINT24, kFormatS24}, {RTAUDIO_SINT32, kFormatS32},
      {RTAUDIO_FLOAT32, kFormatF32}};
  for (const auto& [rt, ours] : formats) {
    // nativeFormats is a bit mask: 16-bit and float bits together give {S16, F32} and a count of
    // 2.
    if ((info.nativeFormats & rt) != 0 && out.mFormatCount < out.mFormats.size()) out.mFormats[out.mFormatCount++] = ours;
  }
  out.mMinChannels = 1;
  out.mMaxChannels = channels;
  // With no rates, minmax_element returns the end iterator, which must not be dereferenced.
  if (!info.sampleRates.empty()) {
    auto [lo, hi] = std::minmax_element(info.sampleRates.begin(), info.sampleRates.end());
    out.mMinSampleRate = *lo;
    out.mMaxSampleRate = *hi;
  }
  return out;
}

uint32_t channelsFor(const RtAudio::DeviceInfo& info, DeviceType type) {
  return type == DeviceType::Capture ? info.inputChannels : info.outputChannels;
}

}  // namespace audiobind::detail
