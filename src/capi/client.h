#pragma once
// Client-wide state and the operations behind the exported C functions. One
// client per process; the exports in client_exported_64bit.cpp call into it.
// Its operations live by concern: client.cpp (setup, login, close),
// client_connect.cpp (robot list, connect, disconnect), client_modality.cpp
// (modalities and textures), client_playback.cpp (the library's own
// "audition" playback) and client_tracker.cpp (latency trackers).
//
// Lock order: mClientMutex, then mDisconnectLock, then mRobotsLock (connect
// skips the middle one; disconnect never takes the first). Nothing waits for
// mDisconnectLock or mClientMutex while holding mRobotsLock. mStateMutex,
// mTrackerMutex, mPlaybackMutex are taken alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvane/robot.h"
#include "orvane_diode/diode.h"
#include "orvane_error/error.h"
#include "orvane_perf/tracker.h"
#include "qox_client_sdk.pb.h"
#include "qox_robot.pb.h"

namespace orvane_transport {
struct WSInfo;
}

namespace capi {

using orvane_error::Error;

// Waits of the client API; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds getModalityRetryWait{10};
};

// Makes the session object of one connect attempt for a network mode.
using SessionFactory = std::function<std::shared_ptr<orvane::Robot>(const std::string& networkMode)>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error Setup(const qox::sdk::SetupClientProto& request);
  Error LoginUser(const qox::sdk::LoginProto& request);
  qox::sdk::GetRobotsProtoReply GetRobots(const qox::sdk::GetRobotsProtoRequest& request);
  Error ConnectCommon(const qox::sdk::ChosenRobotProto& request);

  Error OpenModality(const std::string& robotId, const qox::sdk::OpenModalityProto& request);
  Error SetModality(const std::string& robotId, const std::string& name, int32_t dataType, std::string bytes,
                    int64_t timestamp);
  qox::sdk::GetModalityProto GetModality(const std::string& robotId, const std::string& name, bool blocking);
  // The memory stays the host's; a null block or one above 2^31 bytes is refused.
  Error UpdateTexture(const std::string& robotId, int index, uint8_t* memory, uint64_t length, int channelOrder);
  Error CloseModality(const std::string& robotId, const std::string& name);
  Error Disconnect(const std::string& robotId);
  void CloseClientInterface();

  // End-to-end latency trackers of the exports (robot id -> modality -> tracker).
  void TrackRobot(const std::string& robotId, const std::string& robotName);
  void TrackModality(const std::string& robotId, const std::string& modality);
  void Increment(const std::string& robotId, const std::string& modality, int64_t timestamp);
  void ResetRobotNames();

  void SetTimings(ClientTimings timings) { mTimings = timings; }
  // Puts a session into the table of connected robots (used by connect).
  void AddConnectedRobot(const std::string& robotId, std::shared_ptr<orvane::Robot> robot);
  // Tests only: sessions come from `factory` instead of the network mode's
  // own kind (empty: back to that), to give connect attempts chosen outcomes.
  void SetSessionFactoryForTesting(SessionFactory factory);
  // Tests only: the end-to-end latency tracker of a robot's modality (null when
  // none), and a copy of the stored login.
  std::shared_ptr<orvane_perf::FpsLagTracker> LatencyTrackerForTesting(const std::string& robotId,
                                                                       const std::string& modality);
  qox::sdk::LoginProto StoredLoginForTesting();

 private:
  // One playback task per robot that plays "audition" through the library.
  struct PlaybackTask {
    std::jthread thread;
  };

  // The audio modalities the library records and plays itself unless the host
  // keeps the audio devices.
  static constexpr char kVoice[] = "voice";
  static constexpr char kAudition[] = "audition";
  // The key of the user's own login connection in the connection table.
  static constexpr char kLoginConnection[] = "1";

  static Error setupNeeded();
  static Error loginNeeded();

  void resetClientVariables();
  // Steps of a connect after the checks: up to three attempts with fresh sessions.
  Error connectAttempts(const qox::robot::Robot& details, const std::shared_ptr<orvane_transport::WSInfo>& info);
  std::shared_ptr<orvane::Robot> newSession(const std::string& networkMode);
  std::shared_ptr<orvane::Robot> lookup(const std::string& robotId);
  Error notConnected(const std::string& robotId, orvane_error::Code code);
  Error checkSetupAndLogin();
  void startAuditionPlayback(const std::string& robotId, std::shared_ptr<orvane::Robot> robot);
  void stopAuditionPlayback(const std::string& robotId);
  void stopAllPlayback();
  std::shared_ptr<orvane_diode::DataMessageDiode> auditionDiode(const std::string& robotId);
  bool inAudioSet(const std::string& robotId, const std::string& name);

  ClientTimings mTimings;

  // Flags are read by concurrent host calls; the tables below are guarded by mStateMutex.
  std::atomic<bool> mSetupDone{false};
  std::atomic<bool> mUserLoggedIn{false};
  std::atomic<bool> mInternalAudio{false};
  std::atomic<bool> mSystrayRobot{false};

  std::mutex mStateMutex;
  qox::sdk::UserDetails mCurrentUser;
  qox::sdk::LoginProto mStoredLogin;
  qox::structs::GeoStruct mCurrentGeoRange;
  std::vector<qox::robot::Robot> mLastRobotList;
  qox::sdk::ModuleConfig mModuleConfig;
  std::map<std::string, std::shared_ptr<orvane_transport::WSInfo>> mWsInfos;
  std::map<std::string, std::set<std::string>> mAudioModalities;
  // Per robot: the received "audition" samples its playback task has queued
  // for playback, read by the host's GetModality of the robot's audio modalities.
  std::map<std::string, std::shared_ptr<orvane_diode::DataMessageDiode>> mAuditionDiodes;
  SessionFactory mSessionFactory;

  std::mutex mClientMutex;
  std::shared_mutex mRobotsLock;
  std::map<std::string, std::shared_ptr<orvane::Robot>> mConnectedRobots;
  std::shared_mutex mDisconnectLock;

  std::mutex mTrackerMutex;
  std::map<std::string, std::string> mRobotNames;
  std::map<std::string, std::map<std::string, std::shared_ptr<orvane_perf::FpsLagTracker>>> mLatencyTrackers;

  std::mutex mPlaybackMutex;
  std::map<std::string, std::unique_ptr<PlaybackTask>> mPlayback;
};

// The process's one client.
Client& TheClient();

}  // namespace capi
