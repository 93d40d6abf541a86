/*
 * Moves the signals of one WebRTC data channel from the stack's threads to a worker thread of its
 * own. Wrap connects the signals, each of which becomes an Event in mEvents; Start launches the
 * worker, which obtains its handlers from the binder and then calls them one event at a time.
 * Events that arrive between Wrap and Start wait in the queue. Stop ends the queue, the signal
 * connections and the worker, in that order. Sending and property reads bypass the worker and go
 * straight to the channel.
 */
#include "orvane_transport/rtc/data_channel.h"

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_transport/rtc/rtc_gst.h"

namespace orvane_transport {
namespace {

using Target = gst::SignalTarget<RtcDataChannel>;

}  // namespace

const char* DataChannelStateName(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting:
      return "connecting";
    case DataChannelState::Open:
      return "open";
    case DataChannelState::Closing:
      return "closing";
    case DataChannelState::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "closed";
}

// Takes a reference of its own, so the caller keeps the one it came with.
RtcDataChannel::RtcDataChannel(GstWebRTCDataChannel* channel)
    : mChannel(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))) {}

// A factory, because the handlers need a weak pointer and that requires a finished shared_ptr.
// Being weak, the connections do not keep the object alive.
std::shared_ptr<RtcDataChannel> RtcDataChannel::Wrap(GstWebRTCDataChannel* channel) {
  std::shared_ptr<RtcDataChannel> link(new RtcDataChannel(channel));
  std::weak_ptr<RtcDataChannel> self = link;
  // Signals can fire on another thread as soon as they are connected, so the id list is filled
  // under the mutex that guards it.
  std::lock_guard lock(link->mMutex);
  link->mHandlerIds.push_back(gst::Connect(channel, "on-open", G_CALLBACK(&RtcDataChannel::OnOpen), self));
  link->mHandlerIds.push_back(gst::Connect(channel, "on-close", G_CALLBACK(&RtcDataChannel::OnClose), self));
  link->mHandlerIds.push_back(
      gst::Connect(channel, "on-message-data", G_CALLBACK(&RtcDataChannel::OnMessageData), self));
  link->mHandlerIds.push_back(
      gst::Connect(channel, "on-message-string", G_CALLBACK(&RtcDataChannel::OnMessageString), self));
  return link;
}

// Matters for a channel that was wrapped but never started, whose signals still have to be
// disconnected. A started one is held by its worker and cannot get here before that ends.
RtcDataChannel::~RtcDataChannel() { Stop(); }

void RtcDataChannel::Start(std::string threadName, Binder binder) {
  std::lock_guard lock(mMutex);
  // A second Start, or one that comes after Stop, does nothing and its binder is never called.
  if (mStarted || mStopped) return;
  mStarted = true;
  // The worker keeps the object alive until Stop ends it, so a handler never
  // runs on a freed channel; owners therefore always call Stop.
  std::string what = threadName;
  mWorker = orvane_diode::StartTask(std::move(threadName), std::move(what), orvane_perf::LogLine,
                                    [self = shared_from_this(), binder = std::move(binder)]() mutable {
                                      self->Run(std::move(binder));
                                    });
  // Kept apart from mWorker because Stop moves the thread object out, while OnWorker must still
  // recognise the thread. The lock is held since before the launch, so a binder that calls
  // OnWorker waits until the id is set.
  mWorkerId = mWorker.get_id();
}

bool RtcDataChannel::OnWorker() const {
  std::lock_guard lock(mMutex);
  return mStarted && mWorkerId == std::this_thread::get_id();
}

// Can be called repeatedly: ids and thread are moved out under the lock, so a later call finds
// both empty.
void RtcDataChannel::Stop() {
  std::vector<unsigned long> ids;
  std::thread worker;
  {
    // Released before the disconnects and the join. A running signal handler takes this mutex in
    // Push and a data handler may take it in OnWorker, so waiting for them with it held could
    // deadlock.
    std::lock_guard lock(mMutex);
    ids.swap(mHandlerIds);
    mStopped = true;
    worker = std::move(mWorker);
  }
  // Must precede the join: the worker's loop ends only when Pop comes back empty.
  mEvents.Discard();
  // A handler still running on the stack's thread finds the queue closed.
  for (auto id : ids) g_signal_handler_disconnect(mChannel.get(), id);
  orvane_diode::JoinOrDetach(worker);
}

// The binder runs on the worker itself, before the first event is taken, so the handlers are made
// and used on one thread. Without a binder they stay empty and events are popped with no effect.
void RtcDataChannel::Run(Binder binder) {
  Handlers handlers;
  orvane_diode::Guard("Data channel binding", orvane_perf::LogLine, [&] {
    if (binder) handlers = binder();
  });
  while (auto event = mEvents.Pop()) {
    orvane_diode::Guard("Data channel handler", orvane_perf::LogLine, [&] {
      switch (event->kind) {
        case EventKind::Open:
          if (handlers.onOpen) handlers.onOpen();
          break;
        case EventKind::Close:
          if (handlers.onClose) handlers.onClose();
          break;
        case EventKind::Message:
          if (handlers.onMessage) handlers.onMessage(event->payload, event->arrival);
          break;
      }
    });
  }
}

// Runs on the thread that raised the signal. Drops are counted, not logged singly: if three
// messages in a row are refused, the first logs the start, and the next event accepted logs a
// total of 3 and resets the count.
void RtcDataChannel::Push(Event event) {
  // Only messages meet the receive bound: an open or close always gets through.
  const bool message = event.kind == EventKind::Message;
  const bool taken = message ? mEvents.TryPush(std::move(event)) : mEvents.PushNoWait(std::move(event));
  // A refusal by a closed queue is the normal end after Stop, not a drop, so it is neither counted
  // nor logged.
  if (!taken && mEvents.Closed()) return;
  uint64_t recovered = 0;
  bool firstDrop = false;
  std::size_t limit = 0;
  {
    std::lock_guard lock(mMutex);
    // Copied so that the log call can run after the lock is released.
    limit = mPendingLimit;
    if (taken)
      recovered = std::exchange(mDropped, 0);
    else
      firstDrop = mDropped++ == 0;
  }
  if (firstDrop)
    orvane_perf::Log("Dropping received messages: more than {} bytes wait for delivery", limit);
  if (recovered > 0) orvane_perf::Log("Dropped {} received messages while delivery lagged", recovered);
}

std::size_t RtcDataChannel::PendingBytes() const { return mEvents.Bytes(); }

// The queue enforces the bound; mPendingLimit repeats it for the log line. Both change under one
// lock, so concurrent calls cannot leave them different.
void RtcDataChannel::SetPendingLimit(std::size_t bytes) {
  std::lock_guard lock(mMutex);
  mPendingLimit = bytes;
  mEvents.SetMaxBytes(bytes);
}

void RtcDataChannel::OnOpen(GstWebRTCDataChannel*, void* data) {
  // The shared pointer from Get keeps the object alive for the length of the push; once the object
  // is gone, the signal is ignored.
  if (auto self = static_cast<Target*>(data)->Get()) self->Push(Event{EventKind::Open, {}, 0});
}

void RtcDataChannel::OnClose(GstWebRTCDataChannel*, void* data) {
  if (auto self = static_cast<Target*>(data)->Get()) self->Push(Event{EventKind::Close, {}, 0});
}

void RtcDataChannel::OnMessageData(GstWebRTCDataChannel*, void* bytes, void* data) {
  // An exception must not unwind through the C frames of the signal emission, hence the catch-all.
  try {
    // Read first, so the arrival time does not include the wait in the queue.
    const int64_t arrival = orvane_perf::GetTimestamp();
    auto self = static_cast<Target*>(data)->Get();
    if (!self) return;
    Payload payload;
    if (bytes != nullptr) {
      // An extra reference instead of a copy: the payload points into the stack's own buffer, and
      // its owner drops the reference when the last holder goes. Null bytes skip this and arrive
      // as an empty message.
      GBytes* b = g_bytes_ref(static_cast<GBytes*>(bytes));
      gsize size = 0;
      const void* p = g_bytes_get_data(b, &size);
      payload.owner = std::shared_ptr<const void>(b, [](const void* o) { g_bytes_unref(const_cast<GBytes*>(static_cast<const GBytes*>(o))); });
      // An empty GBytes may give a null pointer, which a string_view accepts at length 0.
      payload.bytes = std::string_view(static_cast<const char*>(p), size);
    }
    self->Push(Event{EventKind::Message, std::move(payload), arrival});
  } catch (...) {
    orvane_perf::Log("Data channel message handler failed");
  }
}

void RtcDataChannel::OnMessageString(GstWebRTCDataChannel*, const char* text, void* data) {
  // The wire carries binary messages; a text message is handed on as its
  // bytes and fails to parse there, with a log line.
  try {
    const int64_t arrival = orvane_perf::GetTimestamp();
    auto self = static_cast<Target*>(data)->Get();
    if (!self) return;
    // The text belongs to the signal's caller and may be gone once this returns, so it is copied.
    auto copy = std::make_shared<std::string>(text != nullptr ? text : "");
    // Views the string on the heap. Moving the shared_ptr into the payload leaves those characters
    // where they are, so the view stays valid.
    std::string_view view(*copy);
    self->Push(Event{EventKind::Message, Payload{std::move(copy), view}, arrival});
  } catch (...) {
    orvane_perf::Log("Data channel message handler failed");
  }
}

std::string RtcDataChannel::Label() const {
  gchar* label = nullptr;
  g_object_get(mChannel.get(), "label", &label, nullptr);
  // The property read returns an allocated copy. The result string is built before this owner
  // frees it.
  gst::CharPtr owned(label);
  return label != nullptr ? label : "";
}

int RtcDataChannel::Id() const {
  gint id = -1;
  g_object_get(mChannel.get(), "id", &id, nullptr);
  return id;
}

DataChannelState RtcDataChannel::ReadyState() const {
  // Starting from closed means a read that sets nothing, like an unlisted state, ends as Closed,
  // and Send then refuses.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(mChannel.get(), "ready-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::Closing;
    default:
      return DataChannelState::Closed;
  }
}

uint64_t RtcDataChannel::BufferedAmount() const {
  // The read goes through a variadic call that writes by the property's type, so the variable must
  // have exactly that width.
  guint64 amount = 0;
  g_object_get(mChannel.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

orvane_error::Failure RtcDataChannel::Send(std::string bytes) const {
  // webrtcbin 1.22 dereferences the channel's SCTP transport on send, which a
  // channel that has not opened yet lacks: it crashes rather than refuse.
  if (const DataChannelState state = ReadyState(); state != DataChannelState::Open)
    return std::string("data channel is ") + DataChannelStateName(state);
  // The GBytes owns the string: no copy on the way into the stack.
  auto* owned = new std::string(std::move(bytes));
  char* data = owned->data();
  const std::size_t size = owned->size();
  gst::HandOver(owned);
  // From here the bytes belong to the GBytes. The string is deleted when the last reference goes,
  // possibly later and on another thread, so it must not be deleted here.
  GBytes* b = g_bytes_new_with_free_func(data, size,
                                         [](gpointer p) {
                                           gst::TakeOver(p);
                                           delete static_cast<std::string*>(p);
                                         },
                                         owned);
  GError* raw = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(mChannel.get(), b, &raw);
  // Gives up this function's reference only after the send; the stack holds its own for as long as
  // it needs the data.
  g_bytes_unref(b);
  gst::ErrorPtr error(raw);
  if (sent) return "";
  // The message is copied into the result before the error is freed. The fixed text covers a
  // refusal that set no error.
  return error ? error->message : "data channel refused the message";
}

// Closes the channel but not the worker: the close comes back as a signal and reaches onClose
// through the queue, so Stop is still needed.
void RtcDataChannel::CloseChannel() const { gst_webrtc_data_channel_close(mChannel.get()); }

}  // namespace orvane_transport
