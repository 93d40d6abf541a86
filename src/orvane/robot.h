#pragma once
// The per-robot session interface the client API holds for every connected
// robot. Implemented by the remote (cloud + WebRTC) and local (TCP) sessions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_error/error.h"
#include "qox_client_sdk.pb.h"
#include "qox_data_audio.pb.h"
#include "qox_data_motor.pb.h"
#include "qox_robot.pb.h"
#include "qox_structs.pb.h"

namespace orvane_transport {
class IChannel;
struct WSInfo;
}  // namespace orvane_transport

namespace orvane {

using orvane_error::Error;
using DataMessagePtr = std::shared_ptr<qox::structs::DataMessage>;

// Every operation may be called from several host threads at once, and after
// Disconnect every operation answers an error (or nothing) instead of touching
// released resources: the client hands out shared references, so a call may
// still be running when the robot is removed.
class Robot {
 public:
  virtual ~Robot() = default;

  virtual bool CheckModalityOpen(const std::string& name) = 0;
  virtual Error CloseModality(const std::string& name) = 0;
  virtual Error Connect() = 0;
  virtual Error Disconnect() = 0;
  virtual std::string GetID() = 0;
  // Either a sample or a failure.
  virtual std::pair<DataMessagePtr, Error> GetModality(const std::string& name, int64_t attempts) = 0;
  // Waits up to `timeout` for a sample, returning as soon as one arrives.
  // Sessions whose receive rings cannot be waited on answer none, and the
  // caller polls GetModality instead.
  virtual std::optional<std::pair<DataMessagePtr, Error>> WaitModality(const std::string& name,
                                                                        std::chrono::milliseconds timeout) {
    return std::nullopt;
  }
  virtual std::vector<std::string> GetOpenModalities() = 0;
  // Read on every sample the host sends: a shared, immutable snapshot.
  virtual std::shared_ptr<const qox::robot::Robot> GetRobotDetails() = 0;
  // Valid while the session lives.
  virtual orvane_transport::IChannel* GetSupervisor() = 0;
  // reliability: "reliable" or "unreliable".
  virtual Error OpenModality(const qox::sdk::OpenModalityProto& request, const std::string& reliability) = 0;
  virtual void PlaybackRecording(const std::string& recordingName) = 0;
  virtual void RecordSample(const qox::data::MotorSample& sample) = 0;
  virtual void SetAudioPlaybackFrame(const qox::data::AudioSamples& samples) = 0;
  virtual void SetID(const std::string& id) = 0;
  virtual Error SetModality(const std::string& name, qox::structs::DataMessage sample, int64_t hostTimestamp,
                            bool flag) = 0;
  virtual void SetRobotDetails(const qox::robot::Robot& details) = 0;
  // The host's memory stays the host's; it is written until the robot disconnects.
  virtual Error SetTexturePtr(int index, std::span<uint8_t> memory, int channelOrder) = 0;
  virtual Error Setup(const qox::sdk::ModuleConfig& config, const std::string& robotId,
                      const qox::robot::Robot& details, const qox::sdk::UserDetails& user,
                      std::shared_ptr<orvane_transport::WSInfo> supervisor, const qox::sdk::LoginProto& login) = 0;
  virtual void StartAudioCapture() = 0;
  virtual void StartAudioPlayback() = 0;
  virtual void StopAudioCapture() = 0;
  virtual void StopAudioPlayback() = 0;
};

}  // namespace orvane
