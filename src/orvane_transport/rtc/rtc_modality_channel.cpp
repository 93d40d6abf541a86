#include "orvane_transport/rtc/rtc_modality_channel.h"

#include <utility>

#include <fmt/format.h>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"

using orvane_error::Code;

namespace orvane_transport {
namespace {

constexpr const char* kSupervisor = "supervisor";

}  // namespace

std::shared_ptr<ModalityChannel> ModalityChannel::New(std::string name, OpenFunction openFunc,
                                                      std::shared_ptr<orvane_perf::NTP> ntp, DeliverFunction deliver,
                                                      ModalityChannelOptions options) {
  return std::shared_ptr<ModalityChannel>(
      new ModalityChannel(std::move(name), std::move(openFunc), std::move(ntp), std::move(deliver), options));
}

ModalityChannel::ModalityChannel(std::string name, OpenFunction openFunc, std::shared_ptr<orvane_perf::NTP> ntp,
                                 DeliverFunction deliver, ModalityChannelOptions options)
    : mName(std::move(name)),
      mOpenFunc(std::move(openFunc)),
      mNtp(std::move(ntp)),
      mDeliver(std::move(deliver)),
      mOptions(options),
      mDataBuffer(orvane_diode::NewMessageDiode(10)),
      mNextTick(std::chrono::steady_clock::now() + options.recheckInterval) {}

ModalityChannel::~ModalityChannel() { Close(); }

bool ModalityChannel::Bind(const std::shared_ptr<RtcDataChannel>& channel, RtcDataChannel::Handlers& handlers) {
  {
    std::lock_guard lock(mMutex);
    if (mChannel || mClosed) return false;
    mChannel = channel;
  }
  mTracker.Initialise("RTC" + mName, "ModalityChannelTracker", "");
  // The handlers keep the slot alive while the channel's worker runs; the
  // worker ends at Close.
  auto self = shared_from_this();
  mReceiver = std::make_unique<FrameReceiver>(
      mName, mNtp,
      FrameReceiver::DeliverView([raw = self.get()](orvane_msgs::Message&& header, const DataView& data,
                                                    int64_t arrival) { raw->Deliver(std::move(header), data, arrival); }),
      [raw = self.get()](std::string bytes) { raw->SendRaw(std::move(bytes)); });
  handlers.onOpen = [self] { self->OnOpen(); };
  handlers.onClose = [self] { self->OnClose(); };
  handlers.onMessage = [self](const Payload& bytes, int64_t arrival) {
    if (!self->mDeliveryStopped.load()) self->mReceiver->OnMessage(bytes, arrival);
  };
  if (mName == kSupervisor) {
    std::lock_guard lock(mTimeSyncMutex);
    if (!mTimeSyncStop)
      mTimeSync = orvane_diode::StartTask("rtc:timesync", orvane_perf::LogLine, [this] { TimeSyncLoop(); });
  }
  return true;
}

std::shared_ptr<RtcDataChannel> ModalityChannel::DataChannel() const {
  std::lock_guard lock(mMutex);
  return mChannel;
}

void ModalityChannel::OnOpen() {
  auto channel = DataChannel();
  if (!channel) return;
  orvane_perf::Log("Data channel '{}'-'{}' open", mName, channel->Id());
  RaiseRecheck();
  if (mOpenFunc) mOpenFunc(*this);
}

void ModalityChannel::OnClose() {
  auto channel = DataChannel();
  if (!channel) return;
  orvane_perf::Log("Data channel '{}'-'{}' closed", mName, channel->Id());
  orvane_perf::Log("{}", DataChannelStateName(channel->ReadyState()));
  RaiseRecheck();
}

void ModalityChannel::Deliver(orvane_msgs::Message&& header, const DataView& data, int64_t arrival) {
  // Checked before every frame: a delivery that closed the channel or its
  // manager ends the delivery of the frames behind it too.
  if (mDeliveryStopped.load()) {
    if (mReceiver) mReceiver->Stop();
    return;
  }
  if (mDeliver) {
    mDeliver(mName, std::move(header), data);
  } else {
    if (!data.empty()) header.set_data(data.Copy());
    mDataBuffer->Set(std::make_shared<orvane_msgs::Message>(std::move(header)));
  }
  mTracker.Increment(arrival);
}

void ModalityChannel::SendRaw(std::string bytes) {
  // Time-sync messages: unnumbered, unmetered, and a failed send is ignored.
  if (auto channel = DataChannel()) channel->Send(std::move(bytes));
}

void ModalityChannel::TimeSyncLoop() {
  std::unique_lock lock(mTimeSyncMutex);
  while (!mTimeSyncStop) {
    lock.unlock();
    orvane_diode::Guard("Time sync", orvane_perf::LogLine, [this] {
      if (mNtp) {
        if (auto request = mNtp->Sender()) SendRaw(std::move(*request));
      }
    });
    lock.lock();
    mTimeSyncWake.wait_for(lock, mOptions.timeSyncInterval, [this] { return mTimeSyncStop; });
  }
}

bool ModalityChannel::RecheckDue() {
  if (mRecheckRaised.exchange(false)) return true;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mTickMutex);
  if (now < mNextTick) return false;
  // Ticks stay on the grid laid at creation, as a one-second timer would.
  while (mNextTick <= now) mNextTick += mOptions.recheckInterval;
  return true;
}

int64_t ModalityChannel::SentFramecount() const {
  std::lock_guard lock(mSendMutex);
  return mFramecount;
}

orvane_error::Error ModalityChannel::SendFrame(orvane_msgs::Message& message, BandwidthController* bandwidth) {
  auto channel = DataChannel();
  if (!channel) return orvane_error::ChannelNotOpen(mName);
  std::lock_guard lock(mSendMutex);
  return SendLocked(*channel, message, bandwidth);
}

orvane_error::Error ModalityChannel::SendLocked(RtcDataChannel& channel, orvane_msgs::Message& message,
                                                BandwidthController* bandwidth) {
  // The number is taken for good only once something may leave: a refusal
  // before that leaves no gap for the receiver to wait on.
  const int64_t frame = mFramecount + 1;
  message.set_framecount(frame);
  std::string serialized;
  if (!message.SerializeToString(&serialized))
    return orvane_error::WrapCustom(
        Code::SerializeFailed,
        fmt::format("DataMessageToBytesError - cannot serialize {} bytes", message.ByteSizeLong()));
  const std::size_t size = serialized.size();
  const std::size_t parts = PartCount(size);
  if (parts > static_cast<std::size_t>(kMaxParts)) {
    return orvane_error::WrapCustom(
        Code::SendFailed,
        fmt::format("message of {} bytes exceeds the {} bytes a data-channel frame can carry", size, kMaxFrameBytes));
  }
  if (parts > 0) {
    // A part's header repeats the ids: long ones push a part past what the
    // channel takes, and every part would fail.
    const std::size_t largest = PartWriter(message, serialized).LargestPart();
    if (largest > kMaxChannelMessage) {
      return orvane_error::WrapCustom(
          Code::SendFailed,
          fmt::format("parts of {} bytes exceed the {} bytes a data-channel message can carry: sender and receiver "
                      "ids of {} bytes are too long",
                      largest, kMaxChannelMessage, message.senderid().size() + message.receiverid().size()));
    }
  }
  const uint64_t buffered = channel.BufferedAmount();
  if (buffered + size > kMaxBufferedAmount) {
    return orvane_error::WrapCustom(Code::SendFailed,
                                    fmt::format("send buffer of {} full: {} bytes wait to leave", mName, buffered));
  }
  if (bandwidth != nullptr) bandwidth->ManageOutgoingTraffic(mName, static_cast<int64_t>(size), buffered);
  mFramecount = frame;

  if (parts == 0) {
    if (auto failure = channel.Send(std::move(serialized)); orvane_error::Failed(failure)) {
      mFramecount = frame - 1;  // nothing of the frame left
      return orvane_error::WrapCustom(Code::SendFailed, failure);
    }
    return nullptr;
  }
  PartWriter writer(message, serialized);
  for (std::size_t i = 0; i < writer.Count(); ++i) {
    std::string part;
    if (!writer.Build(i, part)) {
      if (i == 0) mFramecount = frame - 1;
      return orvane_error::WrapCustom(Code::SerializeFailed,
                                      "OrvanePartMessageToBytesError - cannot serialize a part header");
    }
    if (auto failure = channel.Send(std::move(part)); orvane_error::Failed(failure)) {
      // After the first part the number is spent: reusing it would mix parts of
      // two frames at the receiver.
      if (i == 0) mFramecount = frame - 1;
      return orvane_error::WrapCustom(Code::SendFailed, failure);
    }
  }
  return nullptr;
}

void ModalityChannel::StopTimeSync() {
  std::thread worker;
  {
    std::lock_guard lock(mTimeSyncMutex);
    mTimeSyncStop = true;
    worker = std::move(mTimeSync);
  }
  mTimeSyncWake.notify_all();
  orvane_diode::JoinOrDetach(worker);
}

void ModalityChannel::StopDelivery() { mDeliveryStopped.store(true); }

void ModalityChannel::Close() {
  StopDelivery();
  StopTimeSync();
  std::shared_ptr<RtcDataChannel> channel;
  {
    std::lock_guard lock(mMutex);
    mClosed = true;
    channel = mChannel;
  }
  if (channel) channel->Stop();
}

}  // namespace orvane_transport
