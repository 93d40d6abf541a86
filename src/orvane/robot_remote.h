#pragma once
// A robot reached through the cloud: its signalling goes over the robot's own
// cloud websocket (offer, answer, ICE candidates, open and disconnect
// requests), its samples over one WebRTC data channel per modality.
//
// Tasks of one session, all started by Setup and all stopped and joined by
// Disconnect or by destruction (whichever comes first), in this order:
//  1. the peer connection's own threads (CloseManager), so no DataCallback
//     runs any more;
//  2. the ICE forwarder ("rr:ice"), woken by the closed candidate queue;
//  3. the supervisor loop ("rr:supervisor") with its reconnect loop, woken by
//     the closing of the robot's websocket and by mStopCv;
//  4. the message handler tasks ("rr:handler"), each a few steps long.
// Callbacks handed to the peer connection and the audio manager hold a weak
// reference, so they do nothing once the session is gone.
//
// Locks (each taken alone): mOpenModalityLock around a whole OpenModality;
// mModalitiesMutex over OpenModalities, the receive rings and the trackers;
// mTextureMutex over the texture slots; mTaskMutex over the task list and the
// stop state; mDetailsMutex over the robot record and the user id.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/robot.h"
#include "orvane/sample_converter.h"
#include "orvane_audio/audio_manager.h"
#include "orvane_diode/diode.h"
#include "orvane_diode/queue.h"
#include "orvane_msgs/message.h"
#include "orvane_msgs/sample_message.h"
#include "orvane_perf/ntp.h"
#include "orvane_perf/tracker.h"
#include "orvane_transport/rtc/rtc_modality_manager.h"
#include "orvane_transport/cloud/websocket_transport.h"
#include "qox_data.pb.h"

namespace orvane {

// Receive ring of each opened modality.
inline constexpr int kReceiveRingSlots = 10;

// Samples recorded for a later playback. Kept for the record's shape: nothing
// in the library records or plays back.
struct MessageRecorder {
  qox::data::Recording mMessages;
  bool mRecording = false;
  std::string mRecordingName;
  bool mWrittenToDisk = false;

  void Reset();
};

// Waits of one session; Setup reads them from the settings (test-only keys).
struct RemoteTimings {
  std::chrono::milliseconds connectReplyWait{30000};
  std::chrono::milliseconds answerWait{10000};
  std::chrono::milliseconds answerHandoverWait{5000};
  std::chrono::milliseconds disconnectReplyWait{10000};
  std::chrono::milliseconds reconnectInterval{5000};
};

// A reply point without a buffer: a reply counts only while a call waits on
// it. The call arms the slot before it sends its request, so a reply that
// comes back before the call reaches Wait still counts. Offer never waits, so
// a handler with a reply nobody waits for ends at once (the reply is dropped).
// Each call gets a one-reply queue of its own, closed when the call is done
// with it, so a reply can only reach the call that was waiting when it came.
class ReplySlot {
 public:
  // A call waits from now on (one call at a time); Disarm when it gives up
  // before Wait.
  void Arm();
  void Disarm();
  // After Arm: waits up to `timeout` (zero or less: without limit) for the
  // reply, and disarms.
  std::optional<orvane_msgs::Message> Wait(std::chrono::milliseconds timeout);
  // Hands the reply to the waiting call; false (dropped) when none waits.
  bool Offer(const orvane_msgs::Message& message);
  // Wakes a waiting call empty-handed; later waits return at once.
  void Close();

 private:
  using Call = orvane_diode::Queue<orvane_msgs::Message>;

  std::shared_ptr<Call> current();

  std::mutex mMutex;
  std::shared_ptr<Call> mCall;  // the armed call's, or none
  bool mClosed = false;
};

class RobotRemote : public Robot, public std::enable_shared_from_this<RobotRemote> {
 public:
  RobotRemote();
  // Stops and joins every task the session still runs.
  ~RobotRemote() override;
  RobotRemote(const RobotRemote&) = delete;
  RobotRemote& operator=(const RobotRemote&) = delete;

  bool CheckModalityOpen(const std::string& name) override;
  Error CloseModality(const std::string& name) override;
  Error Connect() override;
  Error Disconnect() override;
  std::string GetID() override;
  std::pair<DataMessagePtr, Error> GetModality(const std::string& name, int64_t attempts) override;
  std::vector<std::string> GetOpenModalities() override;
  std::shared_ptr<const qox::robot::Robot> GetRobotDetails() override;
  orvane_transport::IChannel* GetSupervisor() override;
  Error OpenModality(const qox::sdk::OpenModalityProto& request, const std::string& reliability) override;
  void PlaybackRecording(const std::string& recordingName) override;
  void RecordSample(const qox::data::MotorSample& sample) override;
  void SetAudioPlaybackFrame(const qox::data::AudioSamples& samples) override;
  void SetID(const std::string& id) override;
  Error SetModality(const std::string& name, qox::structs::DataMessage sample, int64_t hostTimestamp,
                    bool flag) override;
  void SetRobotDetails(const qox::robot::Robot& details) override;
  Error SetTexturePtr(int index, std::span<uint8_t> memory, int channelOrder) override;
  Error Setup(const qox::sdk::ModuleConfig& config, const std::string& robotId, const qox::robot::Robot& details,
              const qox::sdk::UserDetails& user, std::shared_ptr<orvane_transport::WSInfo> supervisor,
              const qox::sdk::LoginProto& login) override;
  void StartAudioCapture() override;
  void StartAudioPlayback() override;
  void StopAudioCapture() override;
  void StopAudioPlayback() override;

  // A message received on the data channel `label` (the WebRTC stack's
  // delivery thread of that channel): its header, and its Data where the
  // bytes arrived, parsed from there without a copy of the whole.
  void DataCallback(const std::string& label, const orvane_msgs::Message& header,
                    const orvane_transport::DataView& data);
  // A captured microphone chunk (the capture device's thread): sent on "voice".
  void CaptureCallback(orvane_msgs::SampleMessage& sample, int64_t captureTime);

  // For tests: the peer connection (none before Setup) and the number of
  // session tasks still running.
  std::shared_ptr<orvane_transport::RTCModalityManager> ModalityManager() const { return mModalityManager; }
  size_t RunningTasks();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Holds the peer connection's bitrate controller once it exists, for the
  // sample encoder made before it.
  struct BitrateSource {
    std::mutex mutex;
    std::shared_ptr<orvane_transport::BandwidthController> controller;
  };

  void remoteSupervisorLoop();
  // After the cloud dropped the websocket: reopen and log in again until that
  // works or the session stops. False when the session stopped.
  bool reconnect();
  void handleICECandidates();
  void messageHandler(const orvane_msgs::Message& message);
  // Whether a signalling message of an action that is a reply or a candidate
  // comes from the robot this session is bound to (or, for a disconnect, from
  // the cloud); other actions pass.
  bool fromBoundPeer(const orvane_msgs::Message& message);
  void startHandler(orvane_msgs::Message message);
  // Joins finished handler tasks (all of them when `all`).
  void reapHandlers(bool all);
  // Stops the loops and joins every task; idempotent.
  void stopTasks();
  // Sleeps up to `wait` unless the session stops first; false when it stopped.
  bool pause(std::chrono::milliseconds wait);
  void acknowledgeWorkspace();

  std::string robotId();
  std::string robotName();
  std::string userId();
  orvane_transport::WebsocketTransport* socket() const;

  qox::sdk::UserDetails mUserDeets;
  qox::sdk::LoginProto mLoginDetails;
  std::mutex mDetailsMutex;  // mUserID, mDetails
  std::string mUserID;
  std::shared_ptr<const qox::robot::Robot> mDetails = std::make_shared<qox::robot::Robot>();
  std::shared_ptr<orvane_transport::WSInfo> mSupervisor;
  std::shared_ptr<orvane_transport::RTCModalityManager> mModalityManager;
  std::mutex mOpenModalityLock;
  std::atomic<bool> mDisconnectFlag{false};
  std::atomic<bool> mSetUp{false};  // Setup completed and started the tasks
  std::unique_ptr<orvane_audio::AudioManager> mAudioManager;
  std::shared_ptr<ReceivedWorkspaces> mWorkspaces;
  std::shared_ptr<BitrateSource> mBitrate;
  std::unique_ptr<DataEncoder> mDataEncoder;
  std::unique_ptr<DataDecoder> mDataDecoder;

  ReplySlot mRegisterUserChannel;
  ReplySlot mConnectUserChannel;
  ReplySlot mDisconnectUserChannel;

  std::shared_mutex mModalitiesMutex;  // the three tables below
  std::vector<std::string> mOpenModalities;
  std::map<std::string, std::shared_ptr<orvane_diode::DataMessageDiode>> mDataBuffer;
  std::map<std::string, std::shared_ptr<orvane_perf::FpsLagTracker>> mPerf;

  std::shared_ptr<orvane_perf::NTP> mNtp;
  std::mutex mTextureMutex;
  TextureSlots mTexturePtrs;
  bool mCurrentlyRecording = false;
  MessageRecorder mRecorder;
  std::atomic<bool> mWorkspaceFlag{false};
  RemoteTimings mTimings;

  std::mutex mTaskMutex;  // the tasks and mStopping; mStopCv waits with it
  std::condition_variable mStopCv;
  bool mStopping = false;
  std::thread mSupervisorTask;
  std::thread mIceTask;
  std::list<Task> mHandlers;
};

}  // namespace orvane
