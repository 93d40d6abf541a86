#include "orvane_transport/rtc/rtc_modality_manager.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"
#include "orvane_settings/settings.h"
#include "orvane_transport/rtc/rtc_ice_servers.h"

using orvane_error::Code;

namespace orvane_transport {
namespace {

constexpr const char* kSupervisor = "supervisor";

orvane_error::Error NotAllowed(const std::string& name) {
  return orvane_error::WrapCustom(Code::ModalityNotAllowed,
                                  fmt::format("{} Channel not in allowed robot modalities", name));
}

orvane_error::Error NotInitialised(const std::string& name) {
  return orvane_error::WrapCustom(Code::ChannelNotOpen, fmt::format("{} Channel is not initialised", name));
}

}  // namespace

std::shared_ptr<RTCModalityManager> RTCModalityManager::New(RTCOptions options) {
  return std::shared_ptr<RTCModalityManager>(new RTCModalityManager(std::move(options)));
}

RTCModalityManager::RTCModalityManager(RTCOptions options) : mOptions(std::move(options)) {}

RTCModalityManager::~RTCModalityManager() {
  {
    std::lock_guard lock(mMutex);
    if (!mPeer && !mCloseStarted) return;  // never set up: nothing runs
  }
  CloseManager();
}

std::shared_ptr<RtcPeer> RTCModalityManager::Peer() const {
  std::lock_guard lock(mMutex);
  return mPeer;
}

orvane_error::Error RTCModalityManager::SetupManager(orvane_common::ClientTypeEnum clientType,
                                                     const std::vector<std::string>& robotInputs,
                                                     const std::vector<std::string>& robotOutputs,
                                                     std::shared_ptr<orvane_perf::NTP> ntp,
                                                     const std::string& iceServers, DeliverFunction deliver) {
  orvane_perf::Log("Setting up WebRTC connection");
  {
    std::lock_guard lock(mMutex);
    if (mSetUp || mClosed)
      return orvane_error::WrapCustom(Code::PeerConnectionFailed, "the modality manager is set up only once");
    mSetUp = true;
  }
  mClientType = clientType;
  mOutputModalities = robotOutputs;

  std::vector<std::string> all;
  std::set<std::string> seen;
  for (const auto* list : {&robotInputs, &robotOutputs}) {
    for (const auto& name : *list)
      if (seen.insert(name).second) all.push_back(name);
  }
  if (seen.insert(kSupervisor).second) all.push_back(kSupervisor);
  std::sort(all.begin(), all.end());  // by byte value: char_traits<char> compares as unsigned
  mAllModalities = all;
  for (std::size_t i = 0; i < all.size(); ++i) mModToIdxMap[all[i]] = static_cast<int>(i);
  mChannels = std::make_unique<std::atomic<bool>[]>(all.size());
  mDataChannelsReady = std::make_unique<std::atomic<bool>[]>(all.size());
  {
    std::lock_guard lock(mMutex);
    mRTCChannels.assign(all.size(), nullptr);
  }
  mNtp = ntp ? std::move(ntp) : std::make_shared<orvane_perf::NTP>();

  RtcPeerConfig config;
  if (auto failure = ParseICEServers(iceServers, config.iceServers); orvane_error::IsFailure(failure))
    return failure;
  if (auto redacted = RedactedICEServers(config.iceServers))
    orvane_perf::Log("{}", *redacted);
  else
    orvane_perf::Log("Failed to marshal rtc config");

  if (mOptions.iceLocalAddresses) {
    config.localAddresses = *mOptions.iceLocalAddresses;
  } else {
    orvane_settings::Settings settings;
    if (auto failure = orvane_settings::Load(settings); orvane_error::IsFailure(failure)) {
      // The addresses may be a site's restriction: never fall back to all.
      const std::string text = "cannot read the settings: " + failure->description();
      orvane_perf::Log("{}", text);
      return orvane_error::WrapCustom(Code::PeerConnectionFailed, text);
    }
    config.localAddresses = settings.iceLocalAddresses;
  }

  // The stack's callbacks hold the bare manager: CloseManager (also run by the
  // destructor) closes the peer, which ends every callback, before anything
  // here goes.
  RtcPeer::Callbacks callbacks;
  callbacks.onIceCandidate = [this](std::string line) { OnLocalCandidate(std::move(line)); };
  callbacks.onDataChannel = [this](std::shared_ptr<RtcDataChannel> channel) { OnRemoteChannel(std::move(channel)); };
  callbacks.onConnectionState = [this](PeerConnectionState state) { ConnectionStateChanged(state); };
  auto [peer, failure] = RtcPeer::Create(config, std::move(callbacks));
  if (orvane_error::IsFailure(failure)) {
    orvane_perf::Log("{}", failure->description());
    return failure;
  }
  {
    std::lock_guard lock(mMutex);
    mPeer = peer;
  }

  for (const auto& name : mAllModalities) {
    if (auto e = SetupChannel(name, deliver); orvane_error::IsFailure(e)) {
      orvane_perf::Log("Error opening {} channel: {} {}", name, e->code(), e->description());
      return e;
    }
  }
  mBWControl = std::make_shared<BandwidthController>(robotInputs, robotOutputs, clientType);
  return orvane_error::SuccessError();
}

orvane_error::Error RTCModalityManager::SetupChannel(const std::string& name, DeliverFunction deliver) {
  auto idx = SlotOf(name);
  if (!idx)
    return orvane_error::WrapCustom(Code::ModalityNotAllowed,
                                    fmt::format("{} modality not supported by this robot", name));
  std::lock_guard lock(mMutex);
  auto& slot = mRTCChannels[static_cast<std::size_t>(*idx)];
  if (slot) return orvane_error::WrapCustom(Code::ChannelAlreadyOpen, fmt::format("{} Channel already open", name));
  orvane_perf::Log("Setting up {} channel", name);
  slot = ModalityChannel::New(
      name, [this](ModalityChannel& s) { DataChannelHandler(s); }, mNtp, std::move(deliver), mOptions.channel);
  return nullptr;
}

std::optional<int> RTCModalityManager::SlotOf(const std::string& name) const {
  auto it = mModToIdxMap.find(name);
  if (it == mModToIdxMap.end()) return std::nullopt;
  return it->second;
}

bool RTCModalityManager::ChannelOpened(const std::string& name) const {
  auto idx = SlotOf(name);
  return idx && mChannels[static_cast<std::size_t>(*idx)].load();
}

bool RTCModalityManager::DataChannelReady(const std::string& name) const {
  auto idx = SlotOf(name);
  return idx && mDataChannelsReady[static_cast<std::size_t>(*idx)].load();
}

std::shared_ptr<BandwidthController> RTCModalityManager::BWControl() const { return mBWControl; }

std::shared_ptr<ModalityChannel> RTCModalityManager::SlotChannel(const std::string& name) const {
  auto idx = SlotOf(name);
  if (!idx) return nullptr;
  std::lock_guard lock(mMutex);
  return mRTCChannels[static_cast<std::size_t>(*idx)];
}

std::shared_ptr<RtcDataChannel> RTCModalityManager::DataChannelOf(const std::string& name) const {
  auto slot = SlotChannel(name);
  return slot ? slot->DataChannel() : nullptr;
}

// "webrtc:pc" thread.
void RTCModalityManager::OnLocalCandidate(std::string line) {
  std::lock_guard lock(mCandidatesMux);
  // Never waits: the queue takes the line even beyond its capacity.
  if (mRemoteDescriptionSet)
    mCandidatesOutChannel.PushNoWait(std::move(line));
  else
    mPendingCandidates.push_back(std::move(line));
}

void RTCModalityManager::ProcessPendingCandidates() {
  std::lock_guard lock(mCandidatesMux);
  mRemoteDescriptionSet = true;
  for (const auto& line : mPendingCandidates) mCandidatesOutChannel.PushNoWait(line);
  mCandidatesOutChannel.PushNoWait(kCandidatesTerminateMessage);
}

// "rtc:events" thread, in arrival order: binds the channel to its slot before
// the next one arrives, so the first channel of a label is the one bound.
void RTCModalityManager::OnRemoteChannel(std::shared_ptr<RtcDataChannel> link) {
  if (mClientType != orvane_common::ClientTypeRobot) {
    link->Stop();
    return;
  }
  {
    std::lock_guard lock(mMutex);
    if (mClosed) {
      link->Stop();
      return;
    }
    mLinks.push_back(link);
  }
  RtcDataChannel::Handlers handlers = BindArrivedChannel(link);
  link->Start("dc:" + link->Label(), [handlers] { return handlers; });
}

// "rtc:events" thread.
RtcDataChannel::Handlers RTCModalityManager::BindArrivedChannel(const std::shared_ptr<RtcDataChannel>& channel) {
  const std::string label = channel->Label();
  orvane_perf::Log("Opening data channel {} Modality\n", label);
  auto idx = SlotOf(label);
  if (!idx) {
    orvane_perf::Log("{} modality not supported by this robot", label);
    return {};
  }
  auto slot = SlotChannel(label);
  if (!slot) {
    orvane_perf::Log("Channel {} not found in RTCChannels", label);
    return {};
  }
  RtcDataChannel::Handlers handlers;
  slot->Bind(channel, handlers);  // a second channel of the same label stays unbound
  mDataChannelsReady[static_cast<std::size_t>(*idx)].store(true);
  slot->RaiseRecheck();
  orvane_perf::Log("Data channel {} Modality opened", label);
  return handlers;
}

// A slot's channel opened; runs on that channel's worker.
void RTCModalityManager::DataChannelHandler(ModalityChannel& slot) {
  const std::string& label = slot.Name();
  orvane_perf::Log("Opening data channel {} Modality\n", label);
  auto idx = SlotOf(label);
  if (!idx) {
    orvane_perf::Log("{} modality not supported by this robot", label);
    return;
  }
  if (!SlotChannel(label)) {
    orvane_perf::Log("Channel {} not found in RTCChannels", label);
    return;
  }
  mDataChannelsReady[static_cast<std::size_t>(*idx)].store(true);
  slot.RaiseRecheck();
  orvane_perf::Log("Data channel {} Modality opened", label);

  if (label == kSupervisor && mClientType == orvane_common::ClientTypeUser) {
    std::vector<std::string> deferred;
    {
      std::lock_guard lock(mMutex);
      mAssociationUp = true;
      deferred.swap(mDeferredChannels);
    }
    for (const auto& name : deferred) {
      if (auto e = CreateChannel(name); orvane_error::IsFailure(e))
        orvane_perf::Log("Error opening {} channel: {} {}", name, e->code(), e->description());
    }
  }
}

// "rtc:events" thread.
void RTCModalityManager::ConnectionStateChanged(PeerConnectionState state) {
  orvane_perf::Log("ICE Connection State has changed: {}\n", PeerConnectionStateName(state));
  // webrtcbin's own ICE connection state stays "new" on data-only
  // connections; the peer connection state follows the ICE transport. A
  // failed connection (keepalive checks unanswered) closes every channel.
  switch (state) {
    case PeerConnectionState::Connected:
      mConnected.store(true);
      break;
    case PeerConnectionState::Disconnected:
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed:
      mConnected.store(false);
      break;
    default:
      break;
  }
  std::vector<std::shared_ptr<ModalityChannel>> slots;
  {
    std::lock_guard lock(mMutex);
    slots = mRTCChannels;
  }
  for (auto& s : slots)
    if (s) s->RaiseRecheck();
}

orvane_error::Error RTCModalityManager::OpenChannel(const std::string& name) {
  if (mClientType == orvane_common::ClientTypeRobot) return orvane_error::SuccessError();
  if (name != kSupervisor) {
    // webrtcbin 1.22 announces a channel created while the SCTP association
    // comes up twice; the peer then resets its stream and the channel never
    // opens. Channels asked for before "supervisor" (made before the offer)
    // has opened are therefore created when it opens.
    std::lock_guard lock(mMutex);
    if (mClosed) return orvane_error::WrapCustom(Code::CreateChannelFailed, "peer connection closed");
    if (!mAssociationUp) {
      if (SlotOf(name) && mRTCChannels[static_cast<std::size_t>(*SlotOf(name))]) {
        mDeferredChannels.push_back(name);
        return orvane_error::SuccessError();
      }
    }
  }
  return CreateChannel(name);
}

orvane_error::Error RTCModalityManager::CreateChannel(const std::string& name) {
  auto peer = Peer();
  if (!peer) return orvane_error::WrapCustom(Code::CreateChannelFailed, "peer connection closed");
  std::shared_ptr<RtcDataChannel> link;
  if (auto failure = peer->CreateDataChannel(name, link); orvane_error::Failed(failure))
    return orvane_error::WrapCustom(Code::CreateChannelFailed, failure);
  {
    std::lock_guard lock(mMutex);
    if (mClosed) {
      link->Stop();
      return orvane_error::WrapCustom(Code::CreateChannelFailed, "peer connection closed");
    }
    mLinks.push_back(link);
  }
  const std::string thread = "dc:" + name;
  auto idx = SlotOf(name);
  if (!idx) {
    // The channel stays in the peer connection, unused.
    link->Start(thread, nullptr);
    const std::string text = fmt::format("{} modality not supported by this robot", name);
    orvane_perf::Log("{}", text);
    return orvane_error::WrapCustom(Code::CreateChannelFailed, text);
  }
  auto slot = SlotChannel(name);
  if (!slot) {
    link->Start(thread, nullptr);
    return orvane_error::WrapCustom(Code::CreateChannelFailed,
                                    fmt::format("Channel {} not found in RTCChannels", name));
  }
  RtcDataChannel::Handlers handlers;
  if (slot->Bind(link, handlers)) {
    link->Start(thread, [handlers] { return handlers; });
  } else {
    link->Start(thread, nullptr);  // the slot already has its channel
  }
  return orvane_error::SuccessError();
}

orvane_error::Error RTCModalityManager::StartManager() {
  if (!Peer()) return orvane_error::WrapCustom(Code::PeerConnectionFailed, "peer connection not set up");
  orvane_error::Error result = orvane_error::SuccessError();
  auto startTask = [this](void (RTCModalityManager::*task)()) {
    std::lock_guard lock(mMutex);
    if (mClosed || mSignalThread.joinable()) return;
    mSignalThread = orvane_diode::StartTask("rtc:signal", "Signalling", orvane_perf::LogLine,
                                            [this, task] { (this->*task)(); });
    mSignalThreadId = mSignalThread.get_id();
  };
  if (mClientType == orvane_common::ClientTypeUser) {
    orvane_perf::Log("Starting user signalling");
    OpenChannel(kSupervisor);
    startTask(&RTCModalityManager::SignalUser);
  } else if (mClientType == orvane_common::ClientTypeRobot) {
    orvane_perf::Log("Starting robot signalling");
    startTask(&RTCModalityManager::SignalRobot);
  } else {
    const std::string text = fmt::format("Unknown client type {}", mClientType);
    orvane_perf::Log("{}", text);
    result = orvane_error::WrapCustom(Code::IncorrectValue, text);
  }
  orvane_perf::Log("Signalling complete");
  mSignalComplete.store(true);
  std::vector<std::shared_ptr<ModalityChannel>> slots;
  {
    std::lock_guard lock(mMutex);
    slots = mRTCChannels;
  }
  for (auto& s : slots)
    if (s) s->RaiseRecheck();
  return result;
}

bool RTCModalityManager::SetRemoteDescription(const SessionDescription& description) {
  auto peer = Peer();
  const orvane_error::Failure failure = peer ? peer->SetRemoteDescription(description) : "peer connection closed";
  if (orvane_error::Failed(failure)) {
    orvane_perf::Log("{}", failure);
    return false;
  }
  return true;
}

// The user role's signalling task ("rtc:signal"). Its failures end the task;
// one before the offer is posted also closes OfferChannel, so the session
// does not wait for an offer that never comes.
void RTCModalityManager::SignalUser() {
  auto peer = Peer();
  if (!peer) return;
  orvane_perf::Log("User offer created");
  SessionDescription offer;
  if (auto failure = peer->CreateOffer(offer); orvane_error::Failed(failure)) {
    orvane_perf::Log("{}", failure);
    mOfferChannel.Close();
    return;
  }
  orvane_perf::Log("Setting user local description from offer");
  if (auto failure = peer->SetLocalDescription(offer); orvane_error::Failed(failure)) {
    orvane_perf::Log("{}", failure);
    mOfferChannel.Close();
    return;
  }
  orvane_perf::Log("Sending offer to robot");
  if (!mOfferChannel.Push(std::move(offer))) return;

  auto answer = mAnswerChannel.Take(mOptions.answerTimeout);
  if (!answer) {
    std::lock_guard lock(mMutex);
    if (!mClosed) orvane_perf::Log("User SDP HandleFunc - SDP answer timeout");
    return;
  }
  orvane_perf::Log("User SDP HandleFunc - SDP answer received from robot");
  orvane_perf::Log("User SDP HandleFunc - Set Remote description with answer");
  if (!SetRemoteDescription(*answer)) return;
  ProcessPendingCandidates();
}

// The robot role's signalling task ("rtc:signal").
void RTCModalityManager::SignalRobot() {
  auto peer = Peer();
  if (!peer) return;
  orvane_perf::Log("Waiting for user offer to arrive");
  auto offer = mOfferChannel.Pop();
  if (!offer) return;
  if (!SetRemoteDescription(*offer)) return;
  {
    std::lock_guard lock(mCandidatesMux);
    mRemoteDescriptionSet = true;
  }
  orvane_perf::Log("Robot SDP HandleFunc - Answer created");
  SessionDescription answer;
  if (auto failure = peer->CreateAnswer(answer); orvane_error::Failed(failure)) {
    orvane_perf::Log("{}", failure);
    return;
  }
  orvane_perf::Log("Robot SDP HandleFunc - SDP Answer sent via cloud");
  if (!mAnswerChannel.Give(answer)) return;

  bool received = false;
  for (int i = 0; i < mOptions.candidatePolls; ++i) {
    if (mAllCandidatesReceived.load()) {
      orvane_perf::Log("All candidates have been received");
      received = true;
      break;
    }
    orvane_perf::Log("Waiting to receive all candidates");
    std::unique_lock lock(mMutex);
    if (mStop.wait_for(lock, mOptions.candidatePollInterval, [this] { return mClosed; })) return;
  }
  if (!received) {
    orvane_perf::Log("Failed to receive all candidates");
    return;
  }
  orvane_perf::Log("Robot SDP HandleFunc - Set Local Description from answer");
  if (auto failure = peer->SetLocalDescription(answer); orvane_error::Failed(failure)) {
    orvane_perf::Log("{}", failure);
    return;
  }
  ProcessPendingCandidates();
}

orvane_error::Error RTCModalityManager::AddConnectionCandidate(const std::string& line) {
  HandleCandidateEvent(line);
  return orvane_error::SuccessError();
}

void RTCModalityManager::HandleCandidateEvent(const std::string& line) {
  if (line == kCandidatesTerminateMessage) {
    mAllCandidatesReceived.store(true);
    orvane_perf::Log("candidate terminate received");
    return;
  }
  auto peer = Peer();
  const orvane_error::Failure failure = peer ? peer->AddIceCandidate(line) : "peer connection closed";
  if (orvane_error::Failed(failure)) orvane_perf::Log("{}", failure);
}

std::pair<bool, orvane_error::Error> RTCModalityManager::CheckOpen(const std::string& name, int slot) {
  if (!mConnected.load() || !mSignalComplete.load()) return {false, nullptr};
  if (slot < 0 || slot >= static_cast<int>(mAllModalities.size())) {
    auto idx = SlotOf(name);
    if (!idx) return {false, NotAllowed(name)};
    slot = *idx;
  }
  std::shared_ptr<ModalityChannel> s;
  {
    std::lock_guard lock(mMutex);
    s = mRTCChannels[static_cast<std::size_t>(slot)];
  }
  if (!s) return {false, NotInitialised(name)};
  if (!s->RecheckDue()) return {s->LastOpenCheckStatus(), nullptr};
  auto channel = s->DataChannel();
  const bool open = mConnected.load() && mDataChannelsReady[static_cast<std::size_t>(slot)].load() && channel &&
                    channel->ReadyState() == DataChannelState::Open && mSignalComplete.load();
  s->SetLastOpenCheckStatus(open);
  return {open, nullptr};
}

orvane_error::Error RTCModalityManager::OpenModality(const std::string& name, const std::string& /*reliability*/) {
  auto idx = SlotOf(name);
  if (!idx) return NotAllowed(name);
  if (!SlotChannel(name)) return NotInitialised(name);
  orvane_perf::Log("Opening {} modality channel", name);
  if (auto e = OpenChannel(name); orvane_error::IsFailure(e)) return e;
  mChannels[static_cast<std::size_t>(*idx)].store(true);
  return nullptr;
}

orvane_error::Error RTCModalityManager::SetModality(const std::string& name, orvane_msgs::Message& message) {
  auto idx = SlotOf(name);
  if (!idx) return orvane_error::ChannelNotOpen(name);
  auto slot = SlotChannel(name);
  if (!slot || !CheckOpen(name, *idx).first) return orvane_error::ChannelNotOpen(name);
  return slot->SendFrame(message, mBWControl.get());
}

orvane_error::Error RTCModalityManager::CloseModality(const std::string& name) {
  orvane_perf::Log("Closing {} modality channel", name);
  auto idx = SlotOf(name);
  if (!idx) return orvane_error::ChannelNotOpen(name);
  mChannels[static_cast<std::size_t>(*idx)].store(false);
  std::shared_ptr<ModalityChannel> slot;
  {
    std::lock_guard lock(mMutex);
    slot = std::move(mRTCChannels[static_cast<std::size_t>(*idx)]);
    if (!slot) return orvane_error::ChannelNotOpen(name);
    mRetired.push_back(slot);
  }
  slot->StopTimeSync();
  return nullptr;
}

bool RTCModalityManager::OnOwnThreadLocked() const {
  if (mSignalThreadId == std::this_thread::get_id()) return true;
  if (mPeer && mPeer->OnEventThread()) return true;
  for (const auto& link : mLinks)
    if (link->OnWorker()) return true;
  return false;
}

orvane_error::Error RTCModalityManager::CloseManager() {
  {
    std::unique_lock lock(mMutex);
    if (mCloseStarted) {
      if (mCloseDone) return mCloseResult;
      // Another thread closes. Returning before it has finished would let
      // the owner free the manager under it; a thread that close joins
      // cannot wait for it (the close stops what that thread delivers).
      if (OnOwnThreadLocked()) return nullptr;
      mCloseFinished.wait(lock, [this] { return mCloseDone; });
      return mCloseResult;
    }
    mCloseStarted = true;
  }
  orvane_error::Error result = CloseOnce();
  {
    std::lock_guard lock(mMutex);
    mCloseResult = result;
    mCloseDone = true;
  }
  mCloseFinished.notify_all();
  return result;
}

orvane_error::Error RTCModalityManager::CloseOnce() {
  orvane_perf::Log("Closing Remote Modality Manager");
  auto peer = Peer();
  if (!peer) return nullptr;
  {
    // First of all: a delivery running now (which may be the caller) hands
    // out nothing more.
    std::lock_guard lock(mMutex);
    for (auto& slot : mRTCChannels)
      if (slot) slot->StopDelivery();
    for (auto& slot : mRetired) slot->StopDelivery();
  }
  for (const auto& name : mAllModalities) CloseModality(name);

  std::thread signalThread;
  std::vector<std::shared_ptr<ModalityChannel>> retired;
  std::vector<std::shared_ptr<RtcDataChannel>> links;
  {
    std::lock_guard lock(mMutex);
    mClosed = true;
    signalThread = std::move(mSignalThread);
    retired.swap(mRetired);
    links = mLinks;  // kept until the end: waiting closers look for their thread in them
  }
  mStop.notify_all();
  mOfferChannel.Close();
  mAnswerChannel.Close();
  mCandidatesOutChannel.Close();

  // Ends every stack callback and joins the stack's threads and "rtc:events".
  const orvane_error::Failure failure = peer->Close();
  orvane_diode::JoinOrDetach(signalThread);
  for (auto& slot : retired) slot->Close();
  for (auto& link : links) link->Stop();
  // The channels hold the stack's objects: let go of them before the peer,
  // whose last reference frees the whole pipeline.
  retired.clear();
  links.clear();
  {
    std::lock_guard lock(mMutex);
    mLinks.clear();
    mPeer.reset();
  }
  peer.reset();
  mConnected.store(false);
  mSignalComplete.store(false);
  if (orvane_error::Failed(failure)) return orvane_error::WrapCustom(Code::PeerConnectionFailed, failure);
  return nullptr;
}

}  // namespace orvane_transport
