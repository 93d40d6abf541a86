#pragma once
// One WebRTC peer connection on GStreamer's webrtcbin, without any of the
// library's framing: ICE configuration, offer/answer, candidates, data-channel
// creation and the connection state. The modality manager builds on it, and so
// does the raw baseline of the benchmarks.
//
// Threads. webrtcbin emits every signal of a connection on its one "webrtc:pc"
// thread. The candidate callback runs there: it must return quickly and must
// not call back into this peer or webrtcbin (a property read from there can
// hang). Connection-state changes and the peer's data channels are reported
// in order on the peer's own event thread ("rtc:events"). Every other method
// is for any thread except "webrtc:pc".

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane_diode/queue.h"
#include "orvane_error/error.h"
#include "orvane_error/failure.h"
#include "orvane_transport/rtc/data_channel.h"
#include "orvane_transport/rtc/rtc_ice_servers.h"
#include "orvane_transport/rtc/rtc_ref.h"
#include "orvane_transport/rtc/rtc_session_description.h"

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstPromise GstPromise;

namespace orvane_transport {

// How long a close waits for the peer to acknowledge the closing of the data
// channels. A stream reset is answered within a round trip (milliseconds on
// any usable link); a peer silent for this long is treated as gone.
inline constexpr std::chrono::milliseconds kChannelCloseWait{1000};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* PeerConnectionStateName(PeerConnectionState state);

struct RtcPeerConfig {
  std::vector<ICEServer> iceServers;
  // Addresses ICE gathers candidates on; empty: the stack's own choice.
  std::vector<std::string> localAddresses;
};

class RtcPeer : public std::enable_shared_from_this<RtcPeer> {
 public:
  struct Callbacks {
    // "webrtc:pc" thread: a local candidate as its candidate line.
    std::function<void(std::string line)> onIceCandidate;
    // "rtc:events" thread, in arrival order: a data channel the remote peer
    // created, its events already queueing (see RtcDataChannel::Start).
    std::function<void(std::shared_ptr<RtcDataChannel> channel)> onDataChannel;
    // "rtc:events" thread: the connection state moved to `state`.
    std::function<void(PeerConnectionState state)> onConnectionState;
  };

  // Builds the peer connection and starts it. Failure: Code::PeerConnectionFailed.
  static std::pair<std::shared_ptr<RtcPeer>, orvane_error::Error> Create(const RtcPeerConfig& config,
                                                                        Callbacks callbacks);
  ~RtcPeer();
  RtcPeer(const RtcPeer&) = delete;
  RtcPeer& operator=(const RtcPeer&) = delete;

  // Each answers the failure of its step, none (empty) on success.
  orvane_error::Failure CreateOffer(SessionDescription& out);
  orvane_error::Failure CreateAnswer(SessionDescription& out);
  orvane_error::Failure SetLocalDescription(const SessionDescription& description);
  orvane_error::Failure SetRemoteDescription(const SessionDescription& description);
  orvane_error::Failure AddIceCandidate(const std::string& line);
  // An ordered, reliable data channel negotiated in band, its events already
  // queueing (see RtcDataChannel::Start). The caller Stops it when done.
  orvane_error::Failure CreateDataChannel(const std::string& label, std::shared_ptr<RtcDataChannel>& out);

  PeerConnectionState ConnectionState() const;

  // Tells the remote peer first while the connection is up: every data
  // channel is closed (the peer sees each close at once) and, once the peer
  // has acknowledged them or kChannelCloseWait has passed, the secure
  // transport under the association ends with its closing alert. Then ends
  // callbacks, stops the connection and joins the event thread. Runs once: a caller that comes while another thread closes waits until that
  // close has finished and gets its result (the event thread itself, which
  // the closer joins, does not wait). The peer refuses further work afterwards.
  orvane_error::Failure Close();

  // Whether the caller runs on the peer's event thread ("rtc:events").
  bool OnEventThread() const;

 private:
  struct PromiseWait;
  struct Handlers;

  RtcPeer() = default;
  orvane_error::Failure Start(const RtcPeerConfig& config, Callbacks callbacks);
  // The goodbye of Close: data channels closed, then the transport ended.
  void CloseGracefully();
  // Waits for webrtcbin's answer to the step `what`; its failure names the step.
  orvane_error::Failure RunPromise(const char* what, const std::function<void(GstPromise*)>& emit,
                                   gst::PromiseRef* reply);
  void PostEvent(std::function<void()> task);
  void EventLoop();

  static void OnIceCandidate(GstElement*, unsigned mline, char* candidate, void* data);
  static void OnPrepareDataChannel(GstElement*, GstWebRTCDataChannel* channel, int isLocal, void* data);
  static void OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, void* data);
  // Takes the channel wrapped when webrtcbin prepared it (wrapping it now if
  // it was not).
  std::shared_ptr<RtcDataChannel> TakePrepared(GstWebRTCDataChannel* channel);
  // Wakes the SCTP encoder's streaming threads, which wait for room in a full
  // send buffer while holding the locks that stopping them needs.
  void UnblockSctpEncoders();
  static void OnStateNotify(GstElement*, void* pspec, void* data);

  gst::Ref<GstElement> mPipeline;  // webrtcbin lives inside it
  GstElement* mWebrtc = nullptr;   // borrowed from the pipeline
  std::vector<unsigned long> mHandlerIds;

  mutable std::mutex mMutex;  // close state, outstanding promises, callbacks
  bool mClosed = false;        // closing has begun: no new work
  bool mCloseDone = false;     // and has finished
  orvane_error::Failure mCloseResult;
  std::condition_variable mCloseFinished;
  std::vector<std::shared_ptr<PromiseWait>> mOutstanding;
  Callbacks mCallbacks;
  // Channels wrapped as webrtcbin prepared them, until created or announced.
  std::vector<std::pair<GstWebRTCDataChannel*, std::shared_ptr<RtcDataChannel>>> mPrepared;
  // Every channel of the connection, ours and the peer's, for the goodbye.
  std::vector<std::weak_ptr<RtcDataChannel>> mChannels;

  orvane_diode::Queue<std::function<void()>> mEvents;  // for "rtc:events", closed at Close
  std::thread mEventThread;
  std::thread::id mEventThreadId;  // kept after the join
  PeerConnectionState mLastReported = PeerConnectionState::New;  // event thread only
};

}  // namespace orvane_transport
