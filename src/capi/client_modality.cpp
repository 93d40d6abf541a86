// The modalities of connected robots: open, set, get, close, and the host's
// texture blocks.
#include "capi/client.h"

#include <algorithm>

#include "orvane_perf/log.h"

namespace capi {

using orvane_error::Code;
using orvane_error::SuccessError;
using orvane_error::WrapCustom;
using orvane_perf::Log;

namespace {

const int kGetModalityAttempts = 5;
// A blocking read makes this many further tries, 10 ms apart.
const int kBlockingRetries = 10;
// What one of the session's tries is worth to a session that waits on its
// receive ring instead of polling it.
constexpr std::chrono::milliseconds kSessionTryWait{1};
// Texture blocks are addressed with 32-bit lengths of at most 2^31 bytes.
const uint64_t kMaxTextureLength = uint64_t{1} << 31;

// A failed read leaves the modality open for these (no data yet, decoder hiccups, peer codes).
bool keepsModalityOpen(const Error& e) {
  const int32_t code = e->code();
  if (code == Code::Peer33 || code == Code::Peer53 || code == Code::NoData) return true;
  const std::string& text = e->description();
  return text.find("Decode Error") != std::string::npos || text.find("EOF") != std::string::npos ||
         text.find("ByteData") != std::string::npos;
}

}  // namespace

bool Client::inAudioSet(const std::string& robotId, const std::string& name) {
  std::lock_guard lock(mStateMutex);
  auto it = mAudioModalities.find(robotId);
  return it != mAudioModalities.end() && it->second.count(name) > 0;
}

Error Client::OpenModality(const std::string& robotId, const qox::sdk::OpenModalityProto& request) {
  std::lock_guard client(mClientMutex);
  // Held shared for the whole open, so a disconnect of the same robot cannot run
  // between the lookup and the registration of its audio task and tracker.
  std::shared_lock disconnect(mDisconnectLock);
  if (Error refused = checkSetupAndLogin()) return refused;
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, Code::RobotUnavailable);

  const std::string& name = request.modalityname();
  Error err = robot->OpenModality(request, "reliable");
  if (orvane_error::IsFailure(err)) {
    Log("Error opening {} modality : {}", name, orvane_error::ToString(err));
    return err;
  }
  Log("{} modality opened successfully", name);

  if (mInternalAudio && (name == kVoice || name == kAudition)) {
    if (name == kVoice) {
      robot->StartAudioCapture();
    } else {
      robot->StartAudioPlayback();
      startAuditionPlayback(robotId, robot);
    }
    std::lock_guard lock(mStateMutex);
    mAudioModalities[robotId].insert(name);
  }
  TrackModality(robotId, name);
  return SuccessError();
}

Error Client::SetModality(const std::string& robotId, const std::string& name, int32_t dataType, std::string bytes,
                          int64_t timestamp) {
  if (Error refused = checkSetupAndLogin()) return refused;
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, Code::SetRefused);

  const auto details = robot->GetRobotDetails();
  const auto& inputs = details->robot_config().input_modalities();
  if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) {
    std::string text = "Cannot set modality " + name + " for robot " + robotId +
                       " -  modality is not present or modality is not input but output";
    Log("{}", text);
    return WrapCustom(Code::SetRefused, text);
  }
  qox::structs::DataMessage sample;
  sample.set_data_type(static_cast<qox::structs::DataMessage::DataType>(dataType));
  sample.set_data(std::move(bytes));
  sample.set_timestamp(timestamp);
  if (!robot->CheckModalityOpen(name)) {
    std::string text = "Cannot set modality " + name + " for robot " + robotId + " -  modality has not been opened";
    Log("{}", text);
    return WrapCustom(Code::SetRefused, text);
  }
  Error err = robot->SetModality(name, std::move(sample), timestamp, false);
  return err ? err : SuccessError();
}

qox::sdk::GetModalityProto Client::GetModality(const std::string& robotId, const std::string& name, bool blocking) {
  qox::sdk::GetModalityProto reply;
  if (Error refused = checkSetupAndLogin()) {
    *reply.mutable_error() = *refused;
    return reply;
  }
  auto robot = lookup(robotId);
  if (!robot) {
    *reply.mutable_error() = *notConnected(robotId, Code::GetRefused);
    return reply;
  }

  orvane::DataMessagePtr sample;
  Error err;
  if (inAudioSet(robotId, name)) {
    const std::shared_ptr<orvane_diode::DataMessageDiode> diode = auditionDiode(robotId);
    for (int attempt = 0;; ++attempt) {
      if (auto item = diode->TryNext()) {
        sample = *item;
        break;
      }
      if (!blocking) {
        err = WrapCustom(Code::NoData, "No audio data");
        break;
      }
      std::this_thread::sleep_for(mTimings.getModalityRetryWait);
      if (attempt == kBlockingRetries) {
        err = WrapCustom(Code::NoData, "Blocking limit reached");
        break;
      }
    }
  } else if (!blocking) {
    std::tie(sample, err) = robot->GetModality(name, kGetModalityAttempts);
  } else if (auto waited = robot->WaitModality(name, (kBlockingRetries + 1) * (kGetModalityAttempts * kSessionTryWait +
                                                                                mTimings.getModalityRetryWait))) {
    // One wait as long as the polling below takes at most; a sample is taken
    // the moment it arrives. A broken modality is answered as it is.
    std::tie(sample, err) = std::move(*waited);
    if (!sample && (!err || err->code() == Code::NoData) && mSetupDone)
      err = WrapCustom(Code::NoData, "Blocking limit reached");
  } else {
    for (int call = 1;; ++call) {
      std::tie(sample, err) = robot->GetModality(name, kGetModalityAttempts);
      if (sample) break;
      std::this_thread::sleep_for(mTimings.getModalityRetryWait);
      if (!mSetupDone) break;
      if (call == kBlockingRetries + 1) {
        err = WrapCustom(Code::NoData, "Blocking limit reached");
        break;
      }
    }
  }

  if (orvane_error::IsSuccess(err) && sample) {
    *reply.mutable_sample() = *sample;
    *reply.mutable_error() = *SuccessError();
    return reply;
  }
  // A session answer without a sample is never a success.
  if (orvane_error::IsSuccess(err)) err = WrapCustom(Code::NoData, "No data available");
  if (!keepsModalityOpen(err)) robot->CloseModality(name);
  *reply.mutable_error() = *err;
  return reply;
}

Error Client::UpdateTexture(const std::string& robotId, int index, uint8_t* memory, uint64_t length,
                             int channelOrder) {
  Log("Update Texture called with ptr: {}", length);
  if (!mSetupDone) return setupNeeded();
  // The block is never read or written here; it is only refused when unusable.
  if (memory == nullptr) return WrapCustom(Code::TextureRefused, "Texture buffer is null");
  if (length > kMaxTextureLength) return WrapCustom(Code::TextureRefused, "Texture buffer is larger than 2^31 bytes");
  if (!mUserLoggedIn) return loginNeeded();
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, Code::GetRefused);
  Error err = robot->SetTexturePtr(index, std::span<uint8_t>(memory, length), channelOrder);
  return err ? err : SuccessError();
}

Error Client::CloseModality(const std::string& robotId, const std::string& name) {
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, Code::CloseRefused);
  Error err = robot->CloseModality(name);
  if (orvane_error::IsFailure(err)) {
    Log("{}", orvane_error::ToString(err));
    return err;
  }
  bool wasAudio = false;
  {
    std::lock_guard lock(mStateMutex);
    auto it = mAudioModalities.find(robotId);
    if (it != mAudioModalities.end()) wasAudio = it->second.erase(name) > 0;
  }
  if (wasAudio) {
    if (name == kVoice) {
      robot->StopAudioCapture();
    } else if (name == kAudition) {
      stopAuditionPlayback(robotId);
      robot->StopAudioPlayback();
    }
  }
  return SuccessError();
}

}  // namespace capi
