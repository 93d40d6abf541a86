// A remote robot's modalities: opening and closing them, samples both ways,
// host texture blocks and the audio devices.
#include <fmt/format.h>

#include <algorithm>

#include "orvane/robot_remote.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"

namespace orvane {

using orvane_error::Code;
using orvane_error::IsFailure;
using orvane_error::SuccessError;
using orvane_error::WrapCustom;
using orvane_msgs::Message;
using orvane_msgs::SignalAction;
using orvane_perf::Log;

namespace {

constexpr orvane_common::ClientTypeEnum kUserClient = 2;
constexpr char kMotor[] = "motor";
constexpr char kProprioception[] = "proprioception";
constexpr char kVoice[] = "voice";
constexpr char kTrackerDescription[] = "SetModality to Transmit";
// The peer connection's own channel (time sync), never a host modality.
constexpr char kSupervisorChannel[] = "supervisor";

}  // namespace

// Opens run one at a time under mOpenModalityLock: the open request goes out over the websocket,
// then the local channel is opened, and the list entry, ring and tracker that the other methods
// look up by name come last. A failure at an earlier step returns before these are added.
Error RobotRemote::OpenModality(const qox::sdk::OpenModalityProto& request, const std::string& reliability) {
  std::lock_guard open(mOpenModalityLock);
  const std::string& name = request.modalityname();
  Log("Opening {} modality for robot {}", request.ShortDebugString(), robotId());
  if (!mModalityManager) return orvane_error::ChannelNotOpen(name);

  std::string bytes;
  if (!request.SerializeToString(&bytes))
    return WrapCustom(Code::SerializeFailed, "proto: cannot serialize the open request");
  Message ask = orvane_msgs::NewBytesMessage(userId(), robotId(), kUserClient, SignalAction::OpenModality,
                                             std::move(bytes));
  orvane_msgs::CreateRequest(ask);
  auto* ws = socket();
  if (Error err = ws ? ws->SendMessage(ask) : WrapCustom(Code::NotConnected, "Websocket not connected"); IsFailure(err))
    return err;

  // Checked after the request is sent, so the request goes out again even when the channel here is
  // already open; the existing ring and tracker are then kept.
  if (mModalityManager->ChannelOpened(name)) {
    Log("{} modality already open", request.ShortDebugString());
    return SuccessError();
  }
  if (Error err = mModalityManager->OpenModality(name, reliability); IsFailure(err)) return err;

  auto tracker = std::make_shared<orvane_perf::FpsLagTracker>();
  tracker->Initialise(robotName(), name, kTrackerDescription, nullptr);
  auto ring = orvane_diode::NewDataMessageDiode(kReceiveRingSlots, nullptr, orvane_diode::kOneToOne);
  // Ring and tracker are built before this lock, so receiving threads wait only for the
  // insertions. Reopening a closed name replaces both; a thread still holding the old shared_ptr
  // finishes on the old object.
  std::unique_lock lock(mModalitiesMutex);
  mOpenModalities.push_back(name);
  mDataBuffer[name] = std::move(ring);
  mPerf[name] = std::move(tracker);
  return SuccessError();
}

bool RobotRemote::CheckModalityOpen(const std::string& name) {
  std::shared_lock lock(mModalitiesMutex);
  return std::find(mOpenModalities.begin(), mOpenModalities.end(), name) != mOpenModalities.end();
}

std::vector<std::string> RobotRemote::GetOpenModalities() {
  std::shared_lock lock(mModalitiesMutex);
  return mOpenModalities;
}

// Takes the sample by value because encoding rewrites it in place. Encode must come before
// NewMessage, which wraps the encoded payload. Only the outgoing sample gets the compensated time;
// the tracker is given the host's own.
Error RobotRemote::SetModality(const std::string& name, qox::structs::DataMessage sample, int64_t hostTimestamp,
                               bool /*flag*/) {
  if (!mModalityManager || !mDataEncoder) return orvane_error::ChannelNotOpen(name);
  if (Error err = mDataEncoder->Encode(sample, name); IsFailure(err)) return err;
  sample.set_timestamp(mNtp->Compensate(hostTimestamp));
  auto [message, err] = orvane_msgs::NewMessage(userId(), robotId(), kUserClient, SignalAction::SetModality, sample);
  if (!message) return err;
  Error sent = mModalityManager->SetModality(name, *message);

  // The tracker is copied out under the shared lock and used after it, so Increment does not hold
  // up opens and closes.
  std::shared_ptr<orvane_perf::FpsLagTracker> tracker;
  {
    std::shared_lock lock(mModalitiesMutex);
    if (auto it = mPerf.find(name); it != mPerf.end()) tracker = it->second;
  }
  if (tracker) tracker->Increment(hostTimestamp);
  return sent;
}

void RobotRemote::DataCallback(const std::string& label, const Message& /*header*/,
                               const orvane_transport::DataView& data) {
  auto sample = std::make_shared<qox::structs::DataMessage>();
  if (!data.ParseInto(*sample)) return;
  TextureSlots textures;
  {
    // Copies the slot table so that decoding does not hold mTextureMutex. The copy still points to
    // the host's memory, so a block must stay valid until decodes that began before its
    // replacement have ended.
    std::lock_guard lock(mTextureMutex);
    textures = mTexturePtrs;
  }
  if (IsFailure(mDataDecoder->Decode(*sample, textures, label))) return;

  std::shared_ptr<orvane_diode::DataMessageDiode> ring;
  bool motorOpen = false;
  {
    std::shared_lock lock(mModalitiesMutex);
    motorOpen = std::find(mOpenModalities.begin(), mOpenModalities.end(), kMotor) != mOpenModalities.end();
    if (auto it = mDataBuffer.find(label); it != mDataBuffer.end()) ring = it->second;
  }
  // Called with mModalitiesMutex released, since the acknowledgement goes through SetModality,
  // which locks it again. Decode has already run, so the very sample that brings the workspaces
  // gets the positive answer.
  if (motorOpen && label == kProprioception) acknowledgeWorkspace();
  if (ring) ring->Set(std::move(sample));
}

// Until the workspaces arrive every proprioception sample is answered with an
// empty motor sample (which carries WorkspaceReceived false); the first one
// after they arrive with a single acknowledgement.
void RobotRemote::acknowledgeWorkspace() {
  qox::data::MotorSample motor;
  if (!mWorkspaces->IsSet()) {
    // Keeps the acknowledgement pending. Once the workspaces are set, exchange returns false to
    // just one of two delivering threads, so the other sends nothing.
    mWorkspaceFlag = false;
  } else if (!mWorkspaceFlag.exchange(true)) {
    motor.set_workspacereceived(true);
  } else {
    return;
  }
  qox::structs::DataMessage ack;
  ack.set_data_type(qox::structs::DataMessage::MOTOR);
  if (!motor.SerializeToString(ack.mutable_data())) return;
  const int64_t now = orvane_perf::GetTimestamp();
  ack.set_timestamp(now);
  SetModality(kMotor, std::move(ack), now, false);
}

// Makes one attempt on the ring that DataCallback fills. GetRefused means the name has no ring,
// NoData that the ring gave nothing. CloseModality leaves the ring in place, so samples received
// before a close can still be read.
std::pair<DataMessagePtr, Error> RobotRemote::GetModality(const std::string& name, int64_t /*attempts*/) {
  std::shared_ptr<orvane_diode::DataMessageDiode> ring;
  {
    std::shared_lock lock(mModalitiesMutex);
    if (auto it = mDataBuffer.find(name); it != mDataBuffer.end()) ring = it->second;
  }
  if (!ring) return {nullptr, WrapCustom(Code::GetRefused, "Callback buffer for " + name + " modality not available")};
  if (auto item = ring->TryNext()) return {*item, nullptr};
  return {nullptr, WrapCustom(Code::NoData, "No data available in get modality buffer")};
}

Error RobotRemote::CloseModality(const std::string& name) {
  if (name == kSupervisorChannel) {
    // Time sync runs on it for the session's whole life; no host call (a
    // close, or a read that closes on failure) may end it.
    const std::string text = fmt::format("Closing {} modality for robot {}: the session's own channel stays open",
                                         name, robotId());
    Log("{}", text);
    return WrapCustom(Code::ModalityNotAllowed, text);
  }
  // Without a manager this pair stands, and the call ends with a null Error.
  std::pair<bool, Error> open{false, nullptr};
  if (mModalityManager) open = mModalityManager->CheckOpen(name, -1);
  {
    std::unique_lock lock(mModalitiesMutex);
    // Blanks the entry instead of erasing it: closing motor in {motor, voice} leaves an empty
    // string before voice, and a later open appends motor as a third entry. GetOpenModalities
    // returns the blanks too.
    std::replace(mOpenModalities.begin(), mOpenModalities.end(), name, std::string());
  }
  if (!open.first) return open.second;
  Log("Closing {} modality for robot {}", name, robotId());
  return mModalityManager->CloseModality(name);
}

Error RobotRemote::SetTexturePtr(int index, std::span<uint8_t> memory, int channelOrder) {
  // With 20 slots, indexes 0 to 19 pass and 20 is refused. The sign is tested before the cast
  // below, which would turn -1 into a huge index.
  if (index < 0 || index >= static_cast<int>(kTextureSlots))
    return WrapCustom(Code::TextureRefused, "Max textures exceeded");
  std::lock_guard lock(mTextureMutex);
  mTexturePtrs[static_cast<size_t>(index)] = orvane_msgs::MemMappedTexture{memory, channelOrder};
  return SuccessError();
}

// Sends one captured sample as voice, with the capture time as its host timestamp. A sample that
// cannot be converted is dropped, and the Error of the send is ignored.
void RobotRemote::CaptureCallback(orvane_msgs::SampleMessage& sample, int64_t captureTime) {
  sample.mTimestamp = captureTime;
  auto [message, err] = sample.ToDataMessage();
  if (!message) return;
  SetModality(kVoice, std::move(*message), captureTime, false);
}

// Like the other audio calls below, this does nothing when the session has no audio manager.
void RobotRemote::StartAudioCapture() {
  if (mAudioManager) mAudioManager->StartCapture();
}

void RobotRemote::StartAudioPlayback() {
  if (mAudioManager) mAudioManager->StartPlayback();
}

void RobotRemote::StopAudioCapture() {
  if (mAudioManager) mAudioManager->StopCapture();
}

void RobotRemote::StopAudioPlayback() {
  if (mAudioManager) mAudioManager->StopPlayback();
}

void RobotRemote::SetAudioPlaybackFrame(const qox::data::AudioSamples& samples) {
  if (mAudioManager) mAudioManager->SetDataAudioFrame(samples);
}

}  // namespace orvane
