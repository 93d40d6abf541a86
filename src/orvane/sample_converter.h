#pragma once
// The sample converters of one robot session. DataEncoder prepares every sample
// the host sends (image streams become video, depth images colour video, motor
// commands carry whether the robot's workspaces have arrived, an attached
// kinematic model fills transforms); DataDecoder prepares every sample received
// from a remote robot (video decoded, straight into the host's texture block
// when one is registered; workspaces attached to proprioception). Both work in
// place on a DataMessage.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_error/error.h"
#include "orvane_msgs/message.h"
#include "orvane_msgs/records.h"
#include "qox_data_motor.pb.h"
#include "qox_data_octree.pb.h"
#include "qox_data_vision.pb.h"

namespace kinematics::plugins {
struct KinematicsPlugin;
}
namespace orvane_video {
class VideoEncoder;
class VideoDecoder;
}  // namespace orvane_video

namespace orvane {

using orvane_error::Error;
using orvane_msgs::DataMessage;

// Image streams per session: stream i is the i-th image of a sample's list.
// Images beyond the tenth pass through both converters untouched.
inline constexpr size_t kImageStreams = 10;
// Texture slots a session keeps for the host; stream i of every image modality
// writes slot i.
inline constexpr size_t kTextureSlots = 20;
// Bits per second of a stream's first encoder.
inline constexpr int kInitialVideoBitrate = 500000;
// Largest workspace record accepted from a robot once inflated.
inline constexpr size_t kMaxWorkspaceBytes = 64u << 20;

using TextureSlots = std::array<std::optional<orvane_msgs::MemMappedTexture>, kTextureSlots>;

// The workspaces of one robot, set by the first proprioception sample that
// carries a valid workspace array and never cleared. Shared by the session's
// encoder (reads) and decoder (sets); any thread.
class ReceivedWorkspaces {
 public:
  bool IsSet() const;
  // The record, or null while none has arrived. The record never changes.
  std::shared_ptr<const qox::data::Workspaces> Get() const;
  // Keeps the first record offered; later ones are dropped. True when taken.
  bool SetOnce(qox::data::Workspaces workspaces);

 private:
  mutable std::mutex mMutex;
  std::shared_ptr<const qox::data::Workspaces> mWorkspaces;
};

// Bitrate source of the video streams: given the current bitrate, the one to
// use for the next image (the session's bitrate controller). Empty: unchanged.
using BitrateControl = std::function<int(int current)>;

class DataEncoder {
 public:
  DataEncoder(std::shared_ptr<ReceivedWorkspaces> workspaces, BitrateControl bitrate = {});
  ~DataEncoder();
  DataEncoder(const DataEncoder&) = delete;
  DataEncoder& operator=(const DataEncoder&) = delete;

  // Prepares one outgoing sample of `modality` in place. Any thread (host
  // threads, the audio capture thread, the WebRTC thread); image streams are
  // serialised by one lock, the model by another. A failure may leave the
  // sample partly changed. Image stream i of each modality has its own coder.
  Error Encode(DataMessage& sample, std::string_view modality = {});
  // Video steps of Encode on a parsed image list.
  Error CompressImages(qox::data::ImageSamples& images, std::string_view modality = {});

  // Attaches a kinematic model (none by default; nothing in the library
  // attaches one). Call before the session sends.
  void AttachKinematics(std::shared_ptr<kinematics::plugins::KinematicsPlugin> model);

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

class DataDecoder {
 public:
  explicit DataDecoder(std::shared_ptr<ReceivedWorkspaces> workspaces);
  ~DataDecoder();
  DataDecoder(const DataDecoder&) = delete;
  DataDecoder& operator=(const DataDecoder&) = delete;

  // Prepares one received sample in place, writing decoded video of stream i
  // into texture slot i when it holds a block. Runs on the threads that deliver
  // the session's messages; image streams are serialised by one lock. A
  // failure may leave the sample partly changed (the caller drops it).
  // Image stream i of each modality has its own decoder; all of them write slot i.
  Error Decode(DataMessage& sample, const TextureSlots& textures, std::string_view modality = {});
  // Video steps of Decode on a parsed image list.
  Error DecompressImages(qox::data::ImageSamples& images, const TextureSlots& textures,
                         std::string_view modality = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

// Inflates a whole gzip stream (concatenated members included). Fails on a
// broken header or stream, trailing bytes that are not gzip, or more than
// limit bytes of output.
std::pair<std::string, Error> DecompressBytes(std::string_view gzip, size_t limit = kMaxWorkspaceBytes);

}  // namespace orvane
