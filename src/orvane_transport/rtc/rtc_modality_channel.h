#pragma once
// One slot of the WebRTC modality manager: binds one data channel, numbers and
// sends the frames of its modality (whole or in parts), puts received frames
// back together in order and hands them to the delivery function, answers time
// sync, and on "supervisor" sends a time-sync request every interval.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "orvane_diode/diode.h"
#include "orvane_error/error.h"
#include "orvane_msgs/message.h"
#include "orvane_perf/ntp.h"
#include "orvane_perf/tracker.h"
#include "orvane_transport/rtc/bitrate.h"
#include "orvane_transport/rtc/data_channel.h"
#include "orvane_transport/rtc/framing.h"

namespace orvane_transport {

// Bytes a channel may hold queued in the stack before sends are refused with
// Code::SendFailed. The stack has no backpressure of its own (unpaced sends queued
// 116 MB); 16 MiB is about a second at loopback speed, holds two of the
// largest frames, and lies above the bitrate controller's congestion threshold
// at its highest rate (0.15 x 50 Mbit/s = 7.5 MB), so the controller backs off
// before sends are refused.
inline constexpr uint64_t kMaxBufferedAmount = 16u << 20;

// Receives each delivered message with the channel's label (the modality
// name), on that channel's delivery worker; the message lives for the call.
// Made from either form of callable:
//  - (label, message): the whole message, its Data copied into it;
//  - (label, header, data): every field but Data, and Data where its bytes
//    arrived (no copy; for receivers that parse the payload at once).
class DeliverFunction {
 public:
  using Whole = std::function<void(const std::string& label, const orvane_msgs::Message& message)>;
  using View =
      std::function<void(const std::string& label, const orvane_msgs::Message& header, const DataView& data)>;

  DeliverFunction() = default;
  DeliverFunction(std::nullptr_t) {}
  template <typename F,
            std::enable_if_t<std::is_invocable_v<F&, const std::string&, const orvane_msgs::Message&>, int> = 0>
  DeliverFunction(F f) : mWhole(std::move(f)) {}
  template <typename F, std::enable_if_t<std::is_invocable_v<F&, const std::string&, const orvane_msgs::Message&,
                                                             const DataView&>,
                                         int> = 0>
  DeliverFunction(F f) : mView(std::move(f)) {}

  explicit operator bool() const { return mWhole || mView; }
  void operator()(const std::string& label, orvane_msgs::Message&& header, const DataView& data) const {
    if (mView) {
      mView(label, header, data);
    } else if (mWhole) {
      if (!data.empty()) header.set_data(data.Copy());
      mWhole(label, header);
    }
  }

 private:
  Whole mWhole;
  View mView;
};

struct ModalityChannelOptions {
  // How often the cached open check is recomputed at the latest.
  std::chrono::milliseconds recheckInterval{1000};
  // Time-sync request period on "supervisor".
  std::chrono::milliseconds timeSyncInterval{10000};
};

class ModalityChannel : public std::enable_shared_from_this<ModalityChannel> {
 public:
  // Called on the channel's worker when its data channel opens.
  using OpenFunction = std::function<void(ModalityChannel& slot)>;

  static std::shared_ptr<ModalityChannel> New(std::string name, OpenFunction openFunc,
                                              std::shared_ptr<orvane_perf::NTP> ntp, DeliverFunction deliver,
                                              ModalityChannelOptions options = {});
  ~ModalityChannel();
  ModalityChannel(const ModalityChannel&) = delete;
  ModalityChannel& operator=(const ModalityChannel&) = delete;

  const std::string& Name() const { return mName; }

  // Binds the slot to `channel` (once; false when already bound) and gives the
  // handlers for the channel's worker. Starts the tracker and, on
  // "supervisor", the time-sync sender.
  bool Bind(const std::shared_ptr<RtcDataChannel>& channel, RtcDataChannel::Handlers& handlers);
  std::shared_ptr<RtcDataChannel> DataChannel() const;

  // Numbers `message` as the channel's next frame and sends it, whole below
  // 65535 serialized bytes, else in parts. Frames leave in number order.
  // Failures: 11 (serializing), 28 (too large, parts too large for the
  // channel because of long ids, send buffer full, refused by the stack),
  // 32 (not bound).
  orvane_error::Error SendFrame(orvane_msgs::Message& message, BandwidthController* bandwidth);

  // The open check's cache: due when the recheck interval has passed or a
  // channel or connection event raised it; consumes the flag.
  bool RecheckDue();
  void RaiseRecheck() { mRecheckRaised.store(true); }
  bool LastOpenCheckStatus() const { return mLastOpenCheckStatus.load(); }
  void SetLastOpenCheckStatus(bool open) { mLastOpenCheckStatus.store(open); }

  // Messages delivered when no delivery function was given.
  orvane_diode::MessageDiode& DataBuffer() { return *mDataBuffer; }
  // Number of the last frame sent.
  int64_t SentFramecount() const;
  orvane_perf::Perf TrackerReport() const { return mTracker.GetPerf(); }

  // Stops the time-sync sender (joined).
  void StopTimeSync();
  // Delivers nothing more from now on, not even the rest of a window being
  // delivered. Any thread, also the channel's own worker.
  void StopDelivery();
  // Stops the time-sync sender and the data channel's worker, both joined.
  // Idempotent; the data channel itself stays open.
  void Close();

 private:
  ModalityChannel(std::string name, OpenFunction openFunc, std::shared_ptr<orvane_perf::NTP> ntp,
                  DeliverFunction deliver, ModalityChannelOptions options);
  void OnOpen();
  void OnClose();
  void Deliver(orvane_msgs::Message&& header, const DataView& data, int64_t arrival);
  void SendRaw(std::string bytes);
  void TimeSyncLoop();
  orvane_error::Error SendLocked(RtcDataChannel& channel, orvane_msgs::Message& message,
                                 BandwidthController* bandwidth);

  const std::string mName;
  const OpenFunction mOpenFunc;
  const std::shared_ptr<orvane_perf::NTP> mNtp;
  const DeliverFunction mDeliver;
  const ModalityChannelOptions mOptions;
  std::shared_ptr<orvane_diode::MessageDiode> mDataBuffer;
  orvane_perf::FpsLagTracker mTracker;
  std::unique_ptr<FrameReceiver> mReceiver;  // the channel's worker only
  std::atomic<bool> mDeliveryStopped{false};

  mutable std::mutex mMutex;  // mChannel, mTimeSync state; never held while calling out
  std::shared_ptr<RtcDataChannel> mChannel;
  bool mClosed = false;

  // Held while a frame is numbered and all of it sent, so frames leave in the
  // order of their numbers. Taken before mMutex, never after it.
  mutable std::mutex mSendMutex;
  int64_t mFramecount = 0;  // last frame sent

  std::mutex mTimeSyncMutex;
  std::condition_variable mTimeSyncWake;
  bool mTimeSyncStop = false;
  std::thread mTimeSync;

  std::mutex mTickMutex;
  std::chrono::steady_clock::time_point mNextTick;
  std::atomic<bool> mRecheckRaised{false};
  std::atomic<bool> mLastOpenCheckStatus{false};
};

}  // namespace orvane_transport
