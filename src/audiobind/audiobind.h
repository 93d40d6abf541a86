#pragma once
// Thin binding over the machine's audio devices: contexts, device listing,
// capture and playback devices with callbacks, and one error value per result
// code. The devices are RtAudio streams; the binding fills in what RtAudio does
// not offer:
//  - a stable device identity: RtAudio numbers devices by position, which
//    changes when devices come and go, so a DeviceID carries the device's name;
//  - a stop procedure: called once whenever a running device stops, whether
//    through Stop, through Uninit, or because the back end failed (RtAudio's
//    error callback, which carries no user data, is routed to the device
//    through the registries below).
//
// Registries: each context's log procedure, and each device's receive, send and
// stop procedures, are kept in process-wide tables keyed by a handle number
// that is never reused. A callback looks its procedure up under the table's
// lock, releases the lock and only then calls it, so procedures may take locks
// of their own and call into this package. Once Uninit of a device has
// returned, no procedure of that device runs again.
//
// Threads: device callbacks run on the device's worker thread (one per device,
// made by RtAudio); log procedures run on whichever thread raised the message.
// A stop procedure runs on the thread that stopped the device (the caller of
// Stop or Uninit, or the worker when the back end failed); it must not Uninit
// its own device.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_error/error.h"

namespace audiobind {

using orvane_error::Error;

// Back ends, numbered as the settings and the wire name them. Only alsa, pulse
// and jack exist on this platform; the others are never usable.
enum class Backend : uint32_t {
  wasapi = 1,
  dsound = 2,
  winmm = 3,
  alsa = 4,
  pulse = 5,
  jack = 6,
  coreaudio = 7,
  sndio = 8,
  audio4 = 9,
  oss = 10,
  opensl = 11,
  openal = 12,
  sdl = 13,
};

// Sample formats. The library itself only uses signed 16-bit.
using FormatType = uint32_t;
inline constexpr FormatType kFormatUnknown = 0;
inline constexpr FormatType kFormatU8 = 1;
inline constexpr FormatType kFormatS16 = 2;
inline constexpr FormatType kFormatS24 = 3;  // packed, 3 bytes
inline constexpr FormatType kFormatS32 = 4;
inline constexpr FormatType kFormatF32 = 5;

enum class DeviceType : uint32_t {
  Playback = 0,
  Capture = 1,
};

// Worker-thread priority. Only Realtime changes anything here: it asks the back
// end for round-robin scheduling, which needs the right to use it.
using ThreadPriority = int32_t;
inline constexpr ThreadPriority kThreadPriorityIdle = -5;
inline constexpr ThreadPriority kThreadPriorityLowest = -4;
inline constexpr ThreadPriority kThreadPriorityLow = -3;
inline constexpr ThreadPriority kThreadPriorityNormal = -2;
inline constexpr ThreadPriority kThreadPriorityHigh = -1;
inline constexpr ThreadPriority kThreadPriorityHighest = 0;
inline constexpr ThreadPriority kThreadPriorityRealtime = 1;

using ShareMode = uint32_t;
inline constexpr ShareMode kShareModeShared = 0;
inline constexpr ShareMode kShareModeExclusive = 1;

// Chooses the default buffer length when a device config gives none.
using PerformanceProfile = uint32_t;
inline constexpr PerformanceProfile kProfileLowLatency = 0;
inline constexpr PerformanceProfile kProfileConservative = 1;

// Result codes and the error value each one maps to ("mini_al: <text>").
using Result = int32_t;
inline constexpr Result kSuccess = 0;
inline constexpr Result kGenericError = -1;
inline constexpr Result kInvalidArgs = -2;
inline constexpr Result kInvalidOperation = -3;
inline constexpr Result kOutOfMemory = -4;
inline constexpr Result kFormatNotSupported = -5;
inline constexpr Result kNoBackend = -6;
inline constexpr Result kNoDevice = -7;
inline constexpr Result kApiNotFound = -8;
inline constexpr Result kDeviceBusy = -9;
inline constexpr Result kDeviceNotInitialised = -10;  // its text reads "device busy", like -9
inline constexpr Result kDeviceNotStarted = -11;
inline constexpr Result kDeviceNotStopped = -12;
inline constexpr Result kDeviceAlreadyStarted = -13;
inline constexpr Result kDeviceAlreadyStarting = -14;
inline constexpr Result kDeviceAlreadyStopped = -15;
inline constexpr Result kDeviceAlreadyStopping = -16;
inline constexpr Result kFailedToMapDeviceBuffer = -17;
inline constexpr Result kFailedToUnmapDeviceBuffer = -18;
inline constexpr Result kFailedToInitBackend = -19;
inline constexpr Result kFailedToReadDataFromClient = -20;
inline constexpr Result kFailedToReadDataFromDevice = -21;
inline constexpr Result kFailedToSendDataToClient = -22;
inline constexpr Result kFailedToSendDataToDevice = -23;
inline constexpr Result kFailedToOpenBackendDevice = -24;
inline constexpr Result kFailedToStartBackendDevice = -25;
inline constexpr Result kFailedToStopBackendDevice = -26;
inline constexpr Result kFailedToConfigureBackendDevice = -27;
inline constexpr Result kFailedToCreateMutex = -28;
inline constexpr Result kFailedToCreateEvent = -29;
inline constexpr Result kFailedToCreateThread = -30;
inline constexpr Result kInvalidDeviceConfig = -31;
inline constexpr Result kAccessDenied = -32;
inline constexpr Result kTooLarge = -33;
inline constexpr Result kDeviceUnavailable = -34;
inline constexpr Result kTimeout = -35;

// None for 0; otherwise the shared error value of the code (the value of -1
// for every code outside the table). The record's Code is the result code.
Error errorFromResult(Result result);

// 256 bytes identifying a device. Over RtAudio this holds the device's name
// (zero-padded, cut at 255 bytes), which stays the same while devices come and
// go, unlike RtAudio's device numbers.
struct DeviceID {
  std::array<uint8_t, 256> mBytes{};

  // Lower-case hexadecimal of the bytes without the trailing zero bytes, but
  // at least the first byte: an all-zero id gives "00".
  std::string String() const;
  static DeviceID FromName(std::string_view name);
  bool operator==(const DeviceID&) const = default;
};

struct DeviceInfo {
  DeviceID mID;
  std::array<char, 256> mName{};  // zero-terminated
  uint32_t mFormatCount = 0;
  std::array<FormatType, 6> mFormats{};
  uint32_t mMinChannels = 0;
  uint32_t mMaxChannels = 0;
  uint32_t mMinSampleRate = 0;
  uint32_t mMaxSampleRate = 0;

  // The name up to its first zero byte.
  std::string NameText() const;
};

// Context settings. Over RtAudio: ThreadPriority (Realtime only) and the JACK
// client name are used; the others have no counterpart and are kept for the
// callers that set them.
struct ContextConfig {
  audiobind::ThreadPriority ThreadPriority = kThreadPriorityHighest;
  struct {
    uint32_t UseVerboseDeviceEnumeration = 0;
  } Alsa;
  struct {
    std::string PApplicationName;
    std::string PServerName;
    uint32_t TryAutoSpawn = 0;
  } Pulse;
  struct {
    std::string PClientName;
    uint32_t TryStartServer = 0;
  } Jack;
};

// Device settings. BufferSizeInFrames is the whole device buffer; it is split
// into Periods callbacks (2 when 0). With BufferSizeInFrames 0 the buffer is
// BufferSizeInMilliseconds long, or the profile's default with both 0.
// Channels 0 means 2 and SampleRate 0 means 48000. ChannelMap and Alsa.NoMMap
// have no counterpart over RtAudio (its channels are in device order and it
// does not map ALSA buffers).
struct DeviceConfig {
  FormatType Format = kFormatUnknown;
  uint32_t Channels = 0;
  uint32_t SampleRate = 0;
  std::array<uint8_t, 32> ChannelMap{};
  uint32_t BufferSizeInFrames = 0;
  uint32_t BufferSizeInMilliseconds = 0;
  uint32_t Periods = 0;
  audiobind::ShareMode ShareMode = kShareModeShared;
  audiobind::PerformanceProfile PerformanceProfile = kProfileLowLatency;
  struct {
    uint32_t NoMMap = 0;
  } Alsa;
  struct {
    std::string StreamName;  // PulseAudio stream name; empty: the back end's default
  } Pulse;
};

// Captured frames: frameCount frames of interleaved samples. The view is valid
// only during the call.
using RecvProc = std::function<void(uint32_t frameCount, std::span<const uint8_t> samples)>;
// Fill the playback buffer; returns the frames written. Frames not written are
// played as silence.
using SendProc = std::function<uint32_t(uint32_t frameCount, std::span<uint8_t> output)>;
using StopProc = std::function<void()>;
using LogProc = std::function<void(std::string_view message)>;

struct DeviceCallbacks {
  RecvProc Recv{};
  SendProc Send{};
  StopProc Stop{};
};

struct ContextState;
struct DeviceState;
class Device;

// A context: one back end, chosen when it was initialised. A non-owning handle;
// AllocatedContext owns it.
class Context {
 public:
  Context() = default;
  explicit operator bool() const { return mState != nullptr; }
  Backend GetBackend() const;

  // Devices of the type. Holds the listing lock for the whole enumeration; log
  // messages raised meanwhile are delivered after it is released.
  std::pair<std::vector<DeviceInfo>, Error> Devices(DeviceType type) const;
  // Registers the procedure for this context, or removes it (empty proc).
  void SetLogProc(LogProc proc) const;
  // After Uninit the context lists no devices and opens none.
  Error Uninit() const;

  // The registry key, for LogCallback.
  uint64_t Key() const;

 protected:
  explicit Context(ContextState* state) : mState(state) {}
  ContextState* mState = nullptr;
  friend class AllocatedContext;
  friend std::pair<std::unique_ptr<Device>, Error> InitDevice(Context, DeviceType, const DeviceID*,
                                                              const DeviceConfig&, DeviceCallbacks);
};

// Owns a context's memory. Free (or destruction) removes the log procedure and
// releases it; it does not uninitialise, so Uninit comes first.
class AllocatedContext : public Context {
 public:
  AllocatedContext() = default;
  AllocatedContext(AllocatedContext&& other) noexcept;
  AllocatedContext& operator=(AllocatedContext&& other) noexcept;
  AllocatedContext(const AllocatedContext&) = delete;
  AllocatedContext& operator=(const AllocatedContext&) = delete;
  ~AllocatedContext() { Free(); }

  void Free();

 private:
  explicit AllocatedContext(std::unique_ptr<ContextState> state);
  friend std::pair<AllocatedContext, Error> InitContext(const std::vector<Backend>&, const ContextConfig&, LogProc);
};

// Takes the first back end of the list that this machine can use (an empty
// list tries pulse, alsa, then jack). A back end is usable when RtAudio was
// built with it and it lists at least one device. None usable: kNoBackend.
std::pair<AllocatedContext, Error> InitContext(const std::vector<Backend>& backends, const ContextConfig& config,
                                               LogProc log);

// One open device. Destruction uninitialises it.
class Device {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Error Start();
  // Stops the stream at once (pending output is dropped) and calls the stop
  // procedure.
  Error Stop();
  // Stops a running device (calling the stop procedure), removes the device's
  // registrations and closes the stream, waiting for its worker to end.
  void Uninit();

  bool IsStarted() const;
  // The frames per callback and the sample rate the back end granted.
  uint32_t PeriodFrames() const;
  uint32_t SampleRate() const;
  uint64_t Key() const;

 private:
  explicit Device(std::unique_ptr<DeviceState> state);
  std::unique_ptr<DeviceState> mState;
  friend std::pair<std::unique_ptr<Device>, Error> InitDevice(Context, DeviceType, const DeviceID*,
                                                              const DeviceConfig&, DeviceCallbacks);
};

// Opens the device with the id (none: the back end's default device; for ALSA
// the "default" PCM) and registers its procedures. The context stays usable when
// this fails.
std::pair<std::unique_ptr<Device>, Error> InitDevice(Context context, DeviceType type, const DeviceID* id,
                                                     const DeviceConfig& config, DeviceCallbacks callbacks);

// Callback entry points, called by the glue with a device's key (RtAudio hands
// it back as user data). They look the procedure up, release the registry lock
// and call it. A device without a receive procedure ignores its input; one
// without a send procedure is fed 0 frames. They are safe to call with a key
// that is not (or no longer) registered.
void LogCallback(uint64_t contextKey, uint64_t deviceKey, std::string_view message);
void RecvCallback(uint64_t deviceKey, uint32_t frameCount, const void* samples);
uint32_t SendCallback(uint64_t deviceKey, uint32_t frameCount, void* samples);
void StopCallback(uint64_t deviceKey);

// Bytes per sample of a format; 0 for an unknown one.
uint32_t BytesPerSample(FormatType format);

// The view handed to the procedures: frameCount x channels x bytes per sample,
// at most 2^30 bytes.
std::span<uint8_t> extractSlice(uint32_t frameCount, uint32_t channels, FormatType format, void* samples);

}  // namespace audiobind
