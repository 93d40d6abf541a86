// Result codes, their error values, and the device id's text form.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "audiobind/audiobind.h"

namespace audiobind {
namespace {

// Every text names the binding the way the rest of the system has always
// seen it in logs and error replies.
constexpr char kLibraryName[] = "mini_al";

// Texts of the codes -1 to -35, in order; -10 repeats the text of -9 but is a
// value of its own.
constexpr const char* kTexts[] = {
    "%s: generic error",
    "%s: invalid args",
    "%s: invalid operation",
    "%s: out of memory",
    "%s: format not supported",
    "%s: no backend",
    "%s: no device",
    "%s: api not found",
    "%s: device busy",
    "%s: device busy",
    "%s: device not started",
    "%s: device not stopped",
    "%s: device already started",
    "%s: device already starting",
    "%s: device already stopped",
    "%s: device already stopping",
    "%s: failed to map device buffer",
    "%s: failed to unmap device buffer",
    "%s: failed to init backend",
    "%s: failed to read data from client",
    "%s: failed to read data from device",
    "%s: failed to send data to client",
    "%s: failed to send data to device",
    "%s: failed to open backend device",
    "%s: failed to start backend device",
    "%s: failed to stop backend device",
    "%s: failed to configure backend device",
    "%s: failed to create mutex",
    "%s: failed to create event",
    "%s: failed to create thread",
    "%s: invalid device config",
    "%s: access denied",
    "%s: too large",
    "%s: device unavailable",
    "%s: timeout",
};
constexpr int kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);
static_assert(kTextCount == -kTimeout);

// Made once, on first use, and shared by every caller for the life of the process.
const std::vector<Error>& errorValues() {
  static const std::vector<Error>* values = [] {
    auto* v = new std::vector<Error>();
    for (int i = 0; i < kTextCount; ++i) {
      std::string text = kTexts[i];
      text.replace(text.find("%s"), 2, kLibraryName);
      // The device library's own result code, outside the code table.
      v->push_back(orvane_error::WrapCustom(orvane_error::Code{-(i + 1)}, text));
    }
    return v;
  }();
  return *values;
}

}  // namespace

Error errorFromResult(Result result) {
  if (result == kSuccess) return nullptr;
  const auto& values = errorValues();
  if (result < 0 && result >= kTimeout) return values[static_cast<size_t>(-result - 1)];
  return values[0];
}

std::string DeviceID::String() const {
  size_t length = mBytes.size();
  while (length > 1 && mBytes[length - 1] == 0) --length;
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) fmt::format_to(std::back_inserter(text), "{:02x}", mBytes[i]);
  return text;
}

DeviceID DeviceID::FromName(std::string_view name) {
  DeviceID id;
  // The last byte stays zero so the name also reads as a C string.
  const size_t n = std::min(name.size(), id.mBytes.size() - 1);
  std::memcpy(id.mBytes.data(), name.data(), n);
  return id;
}

std::string DeviceInfo::NameText() const { return std::string(mName.data(), strnlen(mName.data(), mName.size())); }

uint32_t BytesPerSample(FormatType format) {
  switch (format) {
    case kFormatU8:
      return 1;
    case kFormatS16:
      return 2;
    case kFormatS24:
      return 3;
    case kFormatS32:
    case kFormatF32:
      return 4;
    default:
      return 0;
  }
}

std::span<uint8_t> extractSlice(uint32_t frameCount, uint32_t channels, FormatType format, void* samples) {
  // Views longer than this are cut: no device hands over a gigabyte per callback.
  constexpr uint64_t kMaxViewBytes = uint64_t{1} << 30;
  if (samples == nullptr) return {};
  const uint64_t bytes = uint64_t{frameCount} * channels * BytesPerSample(format);
  return {static_cast<uint8_t*>(samples), static_cast<size_t>(std::min(bytes, kMaxViewBytes))};
}

}  // namespace audiobind
