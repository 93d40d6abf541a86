#include "orvane_transport/rtc/rtc_peer.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"
#include "orvane_transport/rtc/rtc_gst.h"

using orvane_error::Code;
using orvane_error::Fail;
using orvane_error::Failed;
using orvane_error::Failure;

namespace orvane_transport {
namespace {

// webrtcbin answers each operation within milliseconds; a stack that does not
// answer within this long is treated as failed rather than waited on for ever.
constexpr auto kPromiseTimeout = std::chrono::seconds(10);
// webrtcbin raises no signal that all channels have closed: their states are
// looked at this often while a close waits for the peer's acknowledgement.
constexpr auto kChannelClosePoll = std::chrono::milliseconds(2);
// The closing alert is written when the encoder takes the end of its input,
// then leaves through the encoder's own streaming thread, which reports
// nothing; going to NULL before that thread has run would drop the alert. It
// is one small packet queued behind nothing (the channels have closed).
constexpr auto kCloseAlertWait = std::chrono::milliseconds(50);
// A channel reports closed here when the peer's reset of it arrives; our
// acknowledgement of that reset still waits in the association's own output
// queue, which the closing alert (pushed straight into the encoder) would
// overtake, and a peer that closes a channel only on that acknowledgement
// would never see it close. One small packet queued behind nothing.
constexpr auto kLastAckWait = std::chrono::milliseconds(100);

// Calls `visit` for every element inside `bin` (recursively) made by the
// factory `name`.
template <typename Visit>
void ForEachElement(GstElement* bin, const char* name, Visit&& visit) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), name) == 0)
          visit(element);
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Sends `make()`'s event into every sink pad of `element`.
template <typename Make>
void SendToSinkPads(GstElement* element, Make&& make) {
  GstIterator* pads = gst_element_iterate_sink_pads(element);
  GValue pad = G_VALUE_INIT;
  while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
    gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), make());
    g_value_reset(&pad);
  }
  g_value_unset(&pad);
  gst_iterator_free(pads);
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer) {
  // Runs on whichever stack thread posted the message. Nothing reads the bus,
  // so every message is dropped here instead of piling up.
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR)
      gst_message_parse_error(message, &raw, &debug);
    else
      gst_message_parse_warning(message, &raw, &debug);
    gst::ErrorPtr error(raw);
    gst::CharPtr details(debug);
    orvane_perf::Log("WebRTC stack {}: {}", type == GST_MESSAGE_ERROR ? "error" : "warning",
                     error ? error->message : "unknown");
  }
  // A sync handler that drops a message owns it.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

bool SetIfPresent(GObject* object, const char* property, gboolean value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), property) == nullptr) return false;
  g_object_set(object, property, value, nullptr);
  return true;
}

std::optional<GstWebRTCSDPType> SdpType(const std::string& type) {
  if (type == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (type == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (type == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (type == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return std::nullopt;
}

Failure ReplyError(const GstStructure* reply) {
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return "";
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  gst::ErrorPtr error(raw);
  return error ? error->message : "unknown WebRTC stack failure";
}

}  // namespace

const char* PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "unknown";
}

struct RtcPeer::PromiseWait {
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mDone = false;     // webrtcbin replied (or the promise was interrupted)
  bool mAborted = false;  // the peer closed while waiting

  static void OnChange(GstPromise*, gpointer data) {
    // "webrtc:pc" thread: only wakes the waiting caller.
    gst::TakeOver(data);
    auto& wait = *static_cast<std::shared_ptr<PromiseWait>*>(data);
    // Notified under the lock: once the waiter sees `mDone` it may free the
    // promise, and with it this record.
    std::lock_guard lock(wait->mMutex);
    wait->mDone = true;
    wait->mChanged.notify_all();
  }
  static void Free(gpointer data) {
    gst::TakeOver(data);
    delete static_cast<std::shared_ptr<PromiseWait>*>(data);
  }
};

std::pair<std::shared_ptr<RtcPeer>, orvane_error::Error> RtcPeer::Create(const RtcPeerConfig& config,
                                                                        Callbacks callbacks) {
  std::shared_ptr<RtcPeer> peer(new RtcPeer());
  Failure failure;
  try {
    failure = peer->Start(config, std::move(callbacks));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (Failed(failure)) {
    peer->Close();
    return {nullptr, orvane_error::WrapCustom(Code::PeerConnectionFailed, failure)};
  }
  return {std::move(peer), nullptr};
}

Failure RtcPeer::Start(const RtcPeerConfig& config, Callbacks callbacks) {
  if (auto failure = gst::EnsureInit(); Failed(failure)) return failure;
  {
    std::lock_guard lock(mMutex);
    mCallbacks = std::move(callbacks);
  }
  mEventThread = orvane_diode::StartTask("rtc:events", orvane_perf::LogLine, [this] { EventLoop(); });
  {
    std::lock_guard lock(mMutex);
    mEventThreadId = mEventThread.get_id();
  }

  mPipeline.reset(gst_pipeline_new(nullptr));
  if (!mPipeline) return "cannot make a GStreamer pipeline";
  gst_object_ref_sink(mPipeline.get());
  mWebrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (mWebrtc == nullptr)
    return "GStreamer's webrtcbin is not available (gstreamer1.0-plugins-bad and gstreamer1.0-nice)";
  if (!gst_bin_add(GST_BIN(mPipeline.get()), mWebrtc)) {
    gst_object_unref(mWebrtc);
    mWebrtc = nullptr;
    return "cannot add webrtcbin to its pipeline";
  }
  {
    gst::Ref<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(mPipeline.get())));
    gst_bus_set_sync_handler(bus.get(), &OnBusMessage, nullptr, nullptr);
  }

  // ICE agent: the addresses to gather on, keepalive checks that answer, so a
  // vanished peer turns the connection failed, and no UPnP port mapping.
  GstWebRTCICE* ice = nullptr;
  g_object_get(mWebrtc, "ice-agent", &ice, nullptr);
  gst::Ref<GstWebRTCICE> iceRef(ice);
  if (ice == nullptr) return "webrtcbin has no ICE agent";
  for (const auto& address : config.localAddresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    if (!added) return "ICE agent refused local address " + address;
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gst::Ref<GObject> agentRef(agent);
    if (agent != nullptr) {
      if (!SetIfPresent(agent, "keepalive-conncheck", TRUE))
        orvane_perf::Log("ICE agent has no keepalive connectivity checks; a vanished peer goes unnoticed");
      SetIfPresent(agent, "upnp", FALSE);
    }
  }

  const StackICEConfig servers = ToStackICEConfig(config.iceServers);
  for (const auto& why : servers.ignored) orvane_perf::Log("Ignoring ICE server {}", why);
  if (!servers.stunServer.empty()) g_object_set(mWebrtc, "stun-server", servers.stunServer.c_str(), nullptr);
  for (const auto& turn : servers.turnServers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(mWebrtc, "add-turn-server", turn.c_str(), &added);
    // The URI carries the credentials: never log it.
    if (!added) orvane_perf::Log("Ignoring a TURN server that the WebRTC stack refused");
  }

  std::weak_ptr<RtcPeer> self = weak_from_this();
  mHandlerIds.push_back(gst::Connect(mWebrtc, "on-ice-candidate", G_CALLBACK(&RtcPeer::OnIceCandidate), self));
  // Channels are wrapped when webrtcbin prepares them, before they are linked
  // or announced: wrapping after create-data-channel returned could miss an
  // "on-open" that the stack's thread raised in between.
  if (g_signal_lookup("prepare-data-channel", G_OBJECT_TYPE(mWebrtc)) != 0)
    mHandlerIds.push_back(
        gst::Connect(mWebrtc, "prepare-data-channel", G_CALLBACK(&RtcPeer::OnPrepareDataChannel), self));
  mHandlerIds.push_back(gst::Connect(mWebrtc, "on-data-channel", G_CALLBACK(&RtcPeer::OnDataChannel), self));
  mHandlerIds.push_back(
      gst::Connect(mWebrtc, "notify::connection-state", G_CALLBACK(&RtcPeer::OnStateNotify), self));

  if (gst_element_set_state(mPipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return "cannot start webrtcbin";
  return "";
}

RtcPeer::~RtcPeer() { Close(); }

Failure RtcPeer::Close() {
  std::vector<std::shared_ptr<PromiseWait>> outstanding;
  std::vector<std::pair<GstWebRTCDataChannel*, std::shared_ptr<RtcDataChannel>>> prepared;
  {
    std::unique_lock lock(mMutex);
    if (mClosed) {
      // Another thread closes. Returning before it has finished would let
      // the owner free the peer under it; the event thread, which that close
      // joins, cannot wait for it.
      if (mEventThreadId == std::this_thread::get_id()) return "";
      mCloseFinished.wait(lock, [this] { return mCloseDone; });
      return mCloseResult;
    }
    mClosed = true;
    mCallbacks = Callbacks{};
    outstanding.swap(mOutstanding);
    prepared.swap(mPrepared);
  }
  for (auto& [raw, link] : prepared) link->Stop();
  try {
    CloseGracefully();
  } catch (...) {
    orvane_perf::Log("Closing the data channels failed; closing the connection anyway");
  }
  for (auto& wait : outstanding) {
    {
      std::lock_guard lock(wait->mMutex);
      wait->mAborted = true;
    }
    wait->mChanged.notify_all();
  }
  Failure failure;
  if (mWebrtc != nullptr) {
    for (auto id : mHandlerIds) g_signal_handler_disconnect(mWebrtc, id);
    mHandlerIds.clear();
  }
  // Going to NULL stops and joins webrtcbin's threads: after this no stack
  // thread runs a handler of this peer.
  if (mWebrtc != nullptr) UnblockSctpEncoders();
  if (mPipeline && gst_element_set_state(mPipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    failure = "cannot stop webrtcbin";
  mEvents.Close();
  orvane_diode::JoinOrDetach(mEventThread);
  {
    std::lock_guard lock(mMutex);
    mCloseDone = true;
    mCloseResult = failure;
  }
  mCloseFinished.notify_all();
  return failure;
}

void RtcPeer::CloseGracefully() {
  // A connection that is not up has nobody to tell, and its channels could
  // not close.
  if (mWebrtc == nullptr || ConnectionState() != PeerConnectionState::Connected) return;
  std::vector<std::shared_ptr<RtcDataChannel>> channels;
  {
    std::lock_guard lock(mMutex);
    for (const auto& weak : mChannels)
      if (auto channel = weak.lock()) channels.push_back(std::move(channel));
  }
  // Each close resets the channel's SCTP stream, which the peer sees as the
  // channel closing; it acknowledges with its own reset, after which the
  // channel reports closed here.
  for (const auto& channel : channels)
    if (channel->ReadyState() == DataChannelState::Open) channel->CloseChannel();
  const auto deadline = std::chrono::steady_clock::now() + kChannelCloseWait;
  auto allClosed = [&] {
    for (const auto& channel : channels) {
      const DataChannelState state = channel->ReadyState();
      if (state == DataChannelState::Open || state == DataChannelState::Closing) return false;
    }
    return true;
  };
  while (!allClosed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kChannelClosePoll);
  std::this_thread::sleep_for(kLastAckWait);

  // webrtcbin offers no SCTP shutdown; the end of the secure transport under
  // the association (its closing alert, sent when the encoder's input ends)
  // ends the association on the peer's side as well.
  ForEachElement(mWebrtc, "dtlsenc",
                 [](GstElement* encoder) { SendToSinkPads(encoder, [] { return gst_event_new_eos(); }); });
  std::this_thread::sleep_for(kCloseAlertWait);
}

bool RtcPeer::OnEventThread() const {
  std::lock_guard lock(mMutex);
  return mEventThreadId == std::this_thread::get_id();
}

Failure RtcPeer::RunPromise(const char* what, const std::function<void(GstPromise*)>& emit, gst::PromiseRef* reply) {
  auto wait = std::make_shared<PromiseWait>();
  {
    std::lock_guard lock(mMutex);
    if (mClosed || mWebrtc == nullptr) return Fail(what, "peer connection closed");
    mOutstanding.push_back(wait);
  }
  auto* holder = new std::shared_ptr<PromiseWait>(wait);
  gst::HandOver(holder);
  gst::PromiseRef promise(gst_promise_new_with_change_func(&PromiseWait::OnChange, holder, &PromiseWait::Free));
  emit(promise.get());
  bool done;
  bool aborted;
  {
    std::unique_lock lock(wait->mMutex);
    wait->mChanged.wait_for(lock, kPromiseTimeout, [&] { return wait->mDone || wait->mAborted; });
    done = wait->mDone;
    aborted = wait->mAborted;
  }
  {
    std::lock_guard lock(mMutex);
    mOutstanding.erase(std::remove(mOutstanding.begin(), mOutstanding.end(), wait), mOutstanding.end());
  }
  if (!done) {
    gst_promise_interrupt(promise.get());
    return Fail(what, aborted ? "peer connection closed" : "the WebRTC stack did not answer");
  }
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return Fail(what, "interrupted");
  Failure failure = ReplyError(gst_promise_get_reply(promise.get()));
  if (Failed(failure) || reply == nullptr) return Failed(failure) ? Fail(what, failure) : Failure();
  *reply = std::move(promise);
  return "";
}

namespace {

Failure DescriptionFromReply(gst::PromiseRef promise, const char* field, const char* type,
                             SessionDescription& out) {
  GstWebRTCSessionDescription* raw = nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  if (reply != nullptr) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  promise.reset();
  if (raw == nullptr) return std::string("no ") + field + " in the WebRTC stack's reply";
  gst::CharPtr text(gst_sdp_message_as_text(raw->sdp));
  gst_webrtc_session_description_free(raw);
  out.type = type;
  out.sdp = text ? text.get() : "";
  return "";
}

}  // namespace

Failure RtcPeer::CreateOffer(SessionDescription& out) {
  gst::PromiseRef reply;
  auto failure = RunPromise(
      "create offer", [this](GstPromise* p) { g_signal_emit_by_name(mWebrtc, "create-offer", nullptr, p); }, &reply);
  if (Failed(failure)) return failure;
  return DescriptionFromReply(std::move(reply), "offer", "offer", out);
}

Failure RtcPeer::CreateAnswer(SessionDescription& out) {
  gst::PromiseRef reply;
  auto failure = RunPromise(
      "create answer", [this](GstPromise* p) { g_signal_emit_by_name(mWebrtc, "create-answer", nullptr, p); },
      &reply);
  if (Failed(failure)) return failure;
  return DescriptionFromReply(std::move(reply), "answer", "answer", out);
}

namespace {

Failure ToGst(const SessionDescription& d, GstWebRTCSessionDescription*& out) {
  auto type = SdpType(d.type);
  if (!type) return "unknown session description type \"" + d.type + "\"";
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return "session description does not parse as SDP";
  }
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return "session description has no media section";
  }
  out = gst_webrtc_session_description_new(*type, sdp);
  return "";
}

}  // namespace

Failure RtcPeer::SetLocalDescription(const SessionDescription& description) {
  GstWebRTCSessionDescription* d = nullptr;
  if (auto failure = ToGst(description, d); Failed(failure)) return failure;
  auto failure = RunPromise(
      "set local description",
      [this, d](GstPromise* p) { g_signal_emit_by_name(mWebrtc, "set-local-description", d, p); }, nullptr);
  gst_webrtc_session_description_free(d);
  return failure;
}

Failure RtcPeer::SetRemoteDescription(const SessionDescription& description) {
  GstWebRTCSessionDescription* d = nullptr;
  if (auto failure = ToGst(description, d); Failed(failure)) return failure;
  auto failure = RunPromise(
      "set remote description",
      [this, d](GstPromise* p) { g_signal_emit_by_name(mWebrtc, "set-remote-description", d, p); }, nullptr);
  gst_webrtc_session_description_free(d);
  return failure;
}

Failure RtcPeer::AddIceCandidate(const std::string& line) {
  if (line.empty()) return "empty candidate line";
  if (line.find_first_of("\r\n") != std::string::npos) return "candidate line spans more than one line";
  {
    std::lock_guard lock(mMutex);
    if (mClosed || mWebrtc == nullptr) return "peer connection closed";
  }
  // One bundled media section: its index alone places the candidate.
  g_signal_emit_by_name(mWebrtc, "add-ice-candidate", 0u, line.c_str());
  return "";
}

Failure RtcPeer::CreateDataChannel(const std::string& label, std::shared_ptr<RtcDataChannel>& out) {
  out = nullptr;
  {
    std::lock_guard lock(mMutex);
    if (mClosed || mWebrtc == nullptr) return "peer connection closed";
  }
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(mWebrtc, "create-data-channel", label.c_str(), nullptr, &channel);
  gst::Ref<GstWebRTCDataChannel> created(channel);
  if (!created) return "the WebRTC stack refused to create data channel " + label;
  out = TakePrepared(created.get());
  return "";
}

PeerConnectionState RtcPeer::ConnectionState() const {
  if (mWebrtc == nullptr) return PeerConnectionState::Closed;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(mWebrtc, "connection-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

void RtcPeer::PostEvent(std::function<void()> task) {
  // A task refused after the stop is released on return, outside the queue's lock.
  mEvents.PushNoWait(std::move(task));
}

void RtcPeer::EventLoop() {
  // After the stop the callbacks are gone: what is left only releases (and
  // stops) the channels it holds.
  while (auto task = mEvents.Pop())
    orvane_diode::Guard("WebRTC event handler", orvane_perf::LogLine, [&] { (*task)(); });
}

void RtcPeer::OnIceCandidate(GstElement*, unsigned, char* candidate, void* data) {
  try {
    auto peer = static_cast<gst::SignalTarget<RtcPeer>*>(data)->Get();
    if (!peer || candidate == nullptr) return;
    std::function<void(std::string)> callback;
    {
      std::lock_guard lock(peer->mMutex);
      callback = peer->mCallbacks.onIceCandidate;
    }
    if (callback) callback(candidate);
  } catch (...) {
    orvane_perf::Log("ICE candidate handler failed");
  }
}

std::shared_ptr<RtcDataChannel> RtcPeer::TakePrepared(GstWebRTCDataChannel* channel) {
  {
    std::lock_guard lock(mMutex);
    for (auto it = mPrepared.begin(); it != mPrepared.end(); ++it) {
      if (it->first == channel) {
        auto link = std::move(it->second);
        mPrepared.erase(it);
        return link;
      }
    }
  }
  auto link = RtcDataChannel::Wrap(channel);
  std::lock_guard lock(mMutex);
  mChannels.push_back(link);
  return link;
}

// The thread that creates the channel: the caller of create-data-channel for
// ours, "webrtc:pc" for the peer's. Connects the channel's handlers only.
void RtcPeer::OnPrepareDataChannel(GstElement*, GstWebRTCDataChannel* channel, int, void* data) {
  try {
    auto peer = static_cast<gst::SignalTarget<RtcPeer>*>(data)->Get();
    if (!peer || channel == nullptr) return;
    auto link = RtcDataChannel::Wrap(channel);
    std::lock_guard lock(peer->mMutex);
    if (peer->mClosed) return;
    peer->mChannels.push_back(link);
    peer->mPrepared.emplace_back(channel, std::move(link));
  } catch (...) {
    orvane_perf::Log("Data channel handler failed");
  }
}

void RtcPeer::OnDataChannel(GstElement*, GstWebRTCDataChannel* channel, void* data) {
  try {
    auto peer = static_cast<gst::SignalTarget<RtcPeer>*>(data)->Get();
    if (!peer || channel == nullptr) return;
    auto link = peer->TakePrepared(channel);
    // Handed on in arrival order on the event thread, where the channel's
    // label can be read.
    RtcPeer* raw = peer.get();
    peer->PostEvent([raw, link]() mutable {
      std::function<void(std::shared_ptr<RtcDataChannel>)> callback;
      {
        std::lock_guard lock(raw->mMutex);
        callback = raw->mCallbacks.onDataChannel;
      }
      if (callback)
        callback(std::move(link));
      else
        link->Stop();
    });
  } catch (...) {
    orvane_perf::Log("Data channel handler failed");
  }
}

void RtcPeer::UnblockSctpEncoders() {
  // A flush-start is not serialized with the data, so it reaches the encoder
  // while its streaming thread still waits; the encoder then refuses further
  // data and lets the thread go.
  ForEachElement(mWebrtc, "sctpenc",
                 [](GstElement* encoder) { SendToSinkPads(encoder, [] { return gst_event_new_flush_start(); }); });
}

void RtcPeer::OnStateNotify(GstElement*, void*, void* data) {
  try {
    auto peer = static_cast<gst::SignalTarget<RtcPeer>*>(data)->Get();
    if (!peer) return;
    // Re-read on the event thread: never call back into webrtcbin from here.
    RtcPeer* raw = peer.get();
    peer->PostEvent([raw] {
      const PeerConnectionState state = raw->ConnectionState();
      if (state == raw->mLastReported) return;
      raw->mLastReported = state;
      std::function<void(PeerConnectionState)> callback;
      {
        std::lock_guard lock(raw->mMutex);
        callback = raw->mCallbacks.onConnectionState;
      }
      if (callback) callback(state);
    });
  } catch (...) {
    orvane_perf::Log("Connection state handler failed");
  }
}

}  // namespace orvane_transport
