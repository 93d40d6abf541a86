#pragma once
// Data-channel framing: one serialized OrvaneMessage per channel message, large
// messages cut into numbered parts, and the receiving window that puts frames
// back together and back in order. Nothing here touches the WebRTC stack, so the
// whole wire behaviour is testable in memory.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "orvane_msgs/message.h"
#include "orvane_perf/ntp.h"

namespace orvane_transport {

// A serialized message shorter than this travels whole. A data channel takes
// at most 65536 bytes per message; the limit keeps the historical 65535.
inline constexpr std::size_t kWholeMessageLimit = 65535;
// Payload bytes per part. With the part's own header (ids, numbers, ~100 bytes
// in practice) a part stays below the channel's 65536-byte ceiling.
inline constexpr std::size_t kPartBytes = 65000;
// Receiving window: frames waiting behind a missing one, and parts per frame.
inline constexpr int kMaxFrames = 10;
inline constexpr int kMaxParts = 100;
// Largest serialized message that a receiver can put back together.
inline constexpr std::size_t kMaxFrameBytes = kPartBytes * kMaxParts;
// Largest message a data channel takes.
inline constexpr std::size_t kMaxChannelMessage = 65536;
// Highest frame number a receiver accepts. Frame numbers come from the peer;
// above this the window arithmetic (last delivered + up to ten positions)
// would overflow, so such frames are dropped.
inline constexpr int64_t kMaxFramecount = INT64_MAX - kMaxFrames;

// Parts a serialized message of this length travels in; 0 means whole.
std::size_t PartCount(std::size_t serializedLength);

// Builds the parts of one serialized whole message. Each part copies the ids,
// client type, action, timestamp and frame number of the whole message, carries
// action state 3 (4 on the last), Success false, its index in Part and its
// slice of the serialized bytes in Data; nothing else.
class PartWriter {
 public:
  // `serialized` must outlive the writer; it is sliced, never copied whole.
  PartWriter(const orvane_msgs::Message& whole, std::string_view serialized);

  std::size_t Count() const { return mCount; }
  // Wire size of the largest part: its header grows with the sender and
  // receiver ids, so long ids can push a part past kMaxChannelMessage.
  std::size_t LargestPart() const;

  // Part `index` as wire bytes (one copy of its slice). False when a header
  // does not serialize.
  bool Build(std::size_t index, std::string& out) const;

 private:
  orvane_msgs::Message mLead;   // fields numbered below Data (1-6)
  orvane_msgs::Message mTrail;  // fields numbered above Data (8-10)
  std::string_view mSerialized;
  std::size_t mCount;
};

// Received bytes and whatever keeps them alive (a GBytes, a std::string):
// parts are kept by reference until their frame is delivered.
struct Payload {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// The Data field of a delivered frame where its bytes arrived: one piece for
// a message that came whole, several for one that came in parts. Parsing from
// it copies nothing more than the parsed message keeps. Valid for the
// delivery call only.
class DataView {
 public:
  DataView() = default;
  explicit DataView(std::vector<std::string_view> pieces) : mPieces(std::move(pieces)) {}

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Parses the bytes as `out` straight from where they lie.
  bool ParseInto(google::protobuf::MessageLite& out) const;
  // The bytes joined in one string (one copy).
  std::string Copy() const;

 private:
  std::vector<std::string_view> mPieces;
};

// The receiving side of one channel. Not thread-safe: one channel's messages
// come in one at a time, in order, on that channel's delivery worker.
class FrameReceiver {
 public:
  // Called for every frame delivered, in frame order, with the arrival time of
  // the channel message that completed the delivery.
  using Deliver = std::function<void(orvane_msgs::Message&& message, int64_t arrival)>;
  // The same, with the message's Data field left where it arrived: `header`
  // holds every other field.
  using DeliverView =
      std::function<void(orvane_msgs::Message&& header, const DataView& data, int64_t arrival)>;
  // Sends raw bytes back on the same channel (time-sync answers).
  using Reply = std::function<void(std::string bytes)>;

  FrameReceiver(std::string label, std::shared_ptr<orvane_perf::NTP> ntp, Deliver deliver, Reply reply);
  FrameReceiver(std::string label, std::shared_ptr<orvane_perf::NTP> ntp, DeliverView deliver, Reply reply);

  // One channel message, arrived at `arrival` (Unix ns).
  void OnMessage(const Payload& payload, int64_t arrival);

  // The number of the last frame delivered (or given up).
  int64_t Framecount() const { return mFramecount; }

  // Delivers nothing more, not even the rest of a window being delivered:
  // for a delivery function that closes the channel. Any thread.
  void Stop() { mStopped.store(true); }

 private:
  struct PartSlot {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
    bool filled = false;
  };

  int Physical(int position) const { return (mBase + position) % kMaxFrames; }
  PartSlot& Slot(int position, int part) { return mSlots[Physical(position) * kMaxParts + part]; }
  void ClearPosition(int position);
  void ShiftWindow(int64_t k);
  void AddData(int64_t framecount, uint32_t part, bool ready, Payload data);
  void AssembleFrame(int position, uint32_t lastPart, int64_t framecount);
  void DeliveryStep(int64_t arrival);
  // Parses the frame's header from its pieces (one piece for a whole
  // message) and hands its Data on where it lies.
  void DeliverPieces(const std::vector<PartSlot>& pieces, int64_t arrival);
  void Emit(orvane_msgs::Message&& header, const DataView& data, int64_t arrival);

  const std::string mLabel;
  const std::shared_ptr<orvane_perf::NTP> mNtp;
  const Deliver mDeliver;
  const DeliverView mDeliverView;
  const Reply mReply;
  std::atomic<bool> mStopped{false};

  int64_t mFramecount = 0;
  int mBase = 0;  // physical frame index of window position 0
  std::vector<PartSlot> mSlots;
  std::array<std::vector<PartSlot>, kMaxFrames> mAssembled;  // a complete split frame's parts, in order
  std::array<bool, kMaxFrames> mReady{};   // per physical frame
  std::array<bool, kMaxFrames> mBroken{};  // ready, but a part is missing: consumed, not delivered
};

}  // namespace orvane_transport
