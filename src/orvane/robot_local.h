#pragma once
// The session of a robot on the local network or on this machine: TCP only.
// One supervisor connection to the robot's port 1567 carries open-modality
// requests; each opened modality gets its own connection to the port the robot
// names in its answer, run by the local modality manager. No cloud, WebRTC,
// time sync, video decoding, textures or audio devices on this path.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvane/robot.h"
#include "orvane/sample_converter.h"
#include "orvane_perf/ntp.h"
#include "orvane_perf/tracker.h"
#include "orvane_transport/local/local_modality_manager.h"
#include "orvane_transport/local/local_transport.h"

namespace orvane {

// The robot's supervisor port; modality ports come from its answers.
inline constexpr uint16_t kLocalSupervisorPort = 1567;
// How long a robot may take to answer an open request.
inline constexpr double kOpenModalityReplySeconds = 10;
// Tries of one GetModality, 1 ms apart (the client API's count).
inline constexpr int kLocalGetModalityTries = 5;

class RobotLocal : public Robot {
 public:
  RobotLocal() = default;
  // Closes whatever is still open (a session dropped without Disconnect).
  ~RobotLocal() override;
  RobotLocal(const RobotLocal&) = delete;
  RobotLocal& operator=(const RobotLocal&) = delete;

  bool CheckModalityOpen(const std::string& name) override;
  Error CloseModality(const std::string& name) override;
  Error Connect() override;
  Error Disconnect() override;
  std::string GetID() override;
  std::pair<DataMessagePtr, Error> GetModality(const std::string& name, int64_t attempts) override;
  std::optional<std::pair<DataMessagePtr, Error>> WaitModality(const std::string& name,
                                                                std::chrono::milliseconds timeout) override;
  std::vector<std::string> GetOpenModalities() override;
  std::shared_ptr<const qox::robot::Robot> GetRobotDetails() override;
  orvane_transport::IChannel* GetSupervisor() override;
  Error OpenModality(const qox::sdk::OpenModalityProto& request, const std::string& reliability) override;
  void PlaybackRecording(const std::string& recordingName) override {}
  void RecordSample(const qox::data::MotorSample& sample) override {}
  void SetAudioPlaybackFrame(const qox::data::AudioSamples& samples) override {}
  void SetID(const std::string& id) override;
  Error SetModality(const std::string& name, qox::structs::DataMessage sample, int64_t hostTimestamp,
                    bool flag) override;
  void SetRobotDetails(const qox::robot::Robot& details) override;
  Error SetTexturePtr(int index, std::span<uint8_t> memory, int channelOrder) override;
  // Only the robot id and the details are read. Dials the supervisor
  // connection on the caller's thread (up to the 5 s dial limit).
  Error Setup(const qox::sdk::ModuleConfig& config, const std::string& robotId, const qox::robot::Robot& details,
              const qox::sdk::UserDetails& user, std::shared_ptr<orvane_transport::WSInfo> supervisor,
              const qox::sdk::LoginProto& login) override;
  void StartAudioCapture() override {}
  void StartAudioPlayback() override {}
  void StopAudioCapture() override {}
  void StopAudioPlayback() override {}

  // Rate trackers of the opened output modalities (tests look at the names).
  std::vector<std::string> TrackedModalities();
  // Whether the modality's receive loop has ended (the robot ended the
  // connection, or it broke): nothing more will arrive on it.
  bool ReceiveEnded(const std::string& name);

 private:
  std::string userID();
  std::string robotID();
  // The failure a read reported together with a message, kept for the next get.
  Error takePendingFailure(const std::string& name);
  // A message or failure from the manager, as GetModality answers it.
  std::pair<DataMessagePtr, Error> toSample(const std::string& name, orvane_transport::ModalityRead read);

  // Guards mUserID and mDetails; never held during I/O.
  std::mutex mMutex;
  std::string mUserID;
  std::shared_ptr<const qox::robot::Robot> mDetails = std::make_shared<const qox::robot::Robot>();

  // Made by Setup (before any other call) and kept until the session dies, so
  // a call racing Disconnect meets closed channels, never freed ones.
  std::unique_ptr<orvane_transport::LocalTransport> mSupervisor;
  std::unique_ptr<orvane_transport::LocalModalityManager> mModalityManager;
  std::unique_ptr<DataEncoder> mEncoder;
  std::unique_ptr<DataDecoder> mDecoder;  // made for symmetry with remote sessions; unused here
  orvane_perf::NTP mNtp;                      // offset stays 0: nothing syncs clocks on this path
  TextureSlots mTextures;                  // unused: local samples are not decoded

  // Held for the whole of an open (the supervisor carries one request and its
  // answer at a time) and by Disconnect, so no open finishes after it.
  std::mutex mOpenModalityLock;
  std::atomic<bool> mSetUp{false};
  std::atomic<bool> mDisconnected{false};

  std::mutex mTrackerMutex;  // guards mPerfTrackers
  std::map<std::string, std::shared_ptr<orvane_perf::FpsLagTracker>> mPerfTrackers;

  std::mutex mPendingMutex;  // guards mPendingFailures
  std::map<std::string, Error> mPendingFailures;
};

}  // namespace orvane
