#pragma once
// Clock offset to one robot, from one time-sync round trip on the "supervisor"
// data channel, and the shift of outgoing sample timestamps onto the robot's clock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "qox_data.pb.h"
#include "qox_messages.pb.h"

namespace orvane_perf {

inline constexpr uint32_t kTimeSyncAction = 19;

class NTP {
 public:
  // Names the robot for the log and clears the offset and any outstanding request.
  void Init(std::string robotName);

  // timestamp + Offset, held at the int64 limits. Any thread.
  int64_t Compensate(int64_t timestamp) const;

  // A serialized time-sync request (action 19, nothing else set); none when it
  // cannot be serialized. The request becomes the one outstanding.
  std::optional<std::string> Sender();

  // Handles a received action-19 message: a peer's request gets the bytes of
  // the answer to send back; an answer to the outstanding request updates the
  // offset and gives none. Unreadable data, answers to older requests and
  // repeated answers give none and change nothing.
  std::optional<std::string> Receiver(const qox::message::OrvaneMessage& message);

  // Fills RTT, Latency, Offset and Tolerance from a completed round trip;
  // results beyond int64 are held at its limits.
  void ComputeOffset(const qox::data::TimeSync& sync);

  std::string String() const;

  int64_t RTT() const { return mRTT.load(); }
  int64_t Latency() const { return mLatency.load(); }
  int64_t Offset() const { return mOffset.load(); }
  int64_t Tolerance() const { return mTolerance.load(); }

 private:
  mutable std::mutex mMutex;  // robot name and the outstanding request
  std::string mRobotName;
  std::optional<int64_t> mOutstanding;  // TOrigin_0 of the last request not yet answered
  std::atomic<int64_t> mRTT{0};
  std::atomic<int64_t> mLatency{0};
  std::atomic<int64_t> mOffset{0};  // written by the receive path, read by every sender
  std::atomic<int64_t> mTolerance{0};
};

}  // namespace orvane_perf
