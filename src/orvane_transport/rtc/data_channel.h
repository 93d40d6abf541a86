#pragma once
// One WebRTC data channel with its own delivery worker.
//
// webrtcbin raises a channel's open, close and message events on the
// connection's one "webrtc:pc" thread. The handlers here only queue the event
// (taking a reference to the received bytes) and return; the channel's worker
// thread then hands the events, one at a time and in order, to the handlers
// given at Start. So slow work on one channel (video decoding on "vision")
// never holds up another channel or the stack itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane_diode/queue.h"
#include "orvane_error/failure.h"
#include "orvane_transport/rtc/framing.h"
#include "orvane_transport/rtc/rtc_ref.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace orvane_transport {

enum class DataChannelState { Connecting, Open, Closing, Closed };
// "connecting", "open", "closing", "closed".
const char* DataChannelStateName(DataChannelState state);

// Received bytes allowed to wait for one channel's worker. A worker that falls
// further behind (a peer flooding a channel whose consumer is stuck) loses the
// newest messages instead of the process growing without bound; 64 MiB is ten
// of the largest frames.
inline constexpr std::size_t kMaxPendingReceiveBytes = 64u << 20;
// What a queued event costs beyond its payload, so a flood of tiny messages
// meets the same bound.
inline constexpr std::size_t kPendingEventOverhead = 64;

class RtcDataChannel : public std::enable_shared_from_this<RtcDataChannel> {
 public:
  // Run on the channel's worker, one event at a time, in arrival order.
  struct Handlers {
    std::function<void()> onOpen;
    std::function<void()> onClose;
    std::function<void(const Payload& bytes, int64_t arrival)> onMessage;
  };
  // Runs first on the worker and names the handlers for the events that follow
  // (empty handlers drop them).
  using Binder = std::function<Handlers()>;

  // Takes a reference to `channel` and connects its signals at once, so no
  // event is missed; events queue until Start. May run on "webrtc:pc".
  static std::shared_ptr<RtcDataChannel> Wrap(GstWebRTCDataChannel* channel);
  ~RtcDataChannel();
  RtcDataChannel(const RtcDataChannel&) = delete;
  RtcDataChannel& operator=(const RtcDataChannel&) = delete;

  // Starts the worker (named `threadName`, cut to 15 characters). Once only.
  // The worker holds a reference until Stop: owners always call Stop.
  void Start(std::string threadName, Binder binder);

  // The methods below call into the stack: any thread but "webrtc:pc".
  std::string Label() const;
  int Id() const;
  DataChannelState ReadyState() const;
  uint64_t BufferedAmount() const;
  // Queues one message; the failure's text, none (empty) on success.
  orvane_error::Failure Send(std::string bytes) const;
  // Closes the channel on both peers.
  void CloseChannel() const;

  // Disconnects the handlers, then ends and joins the worker; events not yet
  // handled are dropped. Idempotent. From the worker itself it returns at once
  // and the worker ends after the current event.
  void Stop();

  // Whether the caller runs on this channel's worker.
  bool OnWorker() const;

  // Received bytes that wait for the worker (tests, reports).
  std::size_t PendingBytes() const;
  // Lowers the receive bound, so tests reach it without pushing 64 MiB
  // through the stack.
  void SetPendingLimit(std::size_t bytes);

 private:
  enum class EventKind { Open, Close, Message };
  struct Event {
    EventKind kind;
    Payload payload;
    int64_t arrival = 0;
  };

  explicit RtcDataChannel(GstWebRTCDataChannel* channel);
  static std::size_t Weight(const Event& event) { return event.payload.bytes.size() + kPendingEventOverhead; }
  void Push(Event event);
  void Run(Binder binder);

  static void OnOpen(GstWebRTCDataChannel*, void* data);
  static void OnClose(GstWebRTCDataChannel*, void* data);
  static void OnMessageData(GstWebRTCDataChannel*, void* bytes, void* data);
  static void OnMessageString(GstWebRTCDataChannel*, const char* text, void* data);

  const gst::Ref<GstWebRTCDataChannel> mChannel;  // one reference of ours
  std::vector<unsigned long> mHandlerIds;

  mutable std::mutex mMutex;  // flags, handler ids, the receive bound and the drop count
  std::size_t mPendingLimit = kMaxPendingReceiveBytes;
  uint64_t mDropped = 0;  // messages refused since the last log line about it
  bool mStopped = false;
  bool mStarted = false;
  std::thread mWorker;
  // Events for the worker, weighed by their payload and overhead.
  orvane_diode::Queue<Event> mEvents{orvane_diode::kUnbounded, kMaxPendingReceiveBytes, &Weight};
  std::thread::id mWorkerId;  // kept after Stop
};

}  // namespace orvane_transport
