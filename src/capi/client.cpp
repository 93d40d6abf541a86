#include "capi/client.h"

#include <algorithm>

#include "orvane/login.h"
#include "orvane/robot_interface.h"
#include "orvane/robot_discovery.h"
#include "orvane_audio/audio_params.h"
#include "orvane_perf/log.h"
#include "orvane_security/cloud_address.h"
#include "orvane_settings/settings.h"
#include "orvane_transport/cloud/websocket_transport.h"

namespace capi {

using orvane_error::SuccessError;
using orvane_error::WrapCustom;
using orvane_perf::Log;

namespace {

const char kVoice[] = "voice";
const char kAudition[] = "audition";
const int kGetModalityAttempts = 5;
// Received "audition" samples of one robot already queued for playback.
const int kAuditionRingSize = 10;
// A blocking read makes this many further tries, 10 ms apart.
const int kBlockingRetries = 10;
// What one of the session's tries is worth to a session that waits on its
// receive ring instead of polling it.
constexpr std::chrono::milliseconds kSessionTryWait{1};
// The playback task's pause while no "audition" sample is waiting.
constexpr std::chrono::milliseconds kPlaybackIdleWait{1};
// Texture blocks are addressed with 32-bit lengths of at most 2^31 bytes.
const uint64_t kMaxTextureLength = uint64_t{1} << 31;

using orvane_transport::WebsocketTransport;
using orvane_transport::WSInfo;

// The key of the user's own login connection in the connection table.
const char kLoginConnection[] = "1";

// Local copies of the stored login and of the user made from it are wiped
// when they go, like the stored login itself.
struct WipedLogin {
  qox::sdk::LoginProto& login;
  ~WipedLogin() { orvane::WipeLogin(login); }
};
struct WipedUser {
  qox::sdk::UserDetails& user;
  ~WipedUser() { orvane::WipePassword(user); }
};

Error setupNeeded() { return WrapCustom(58, "Setup needs to be called first"); }
Error loginNeeded() { return WrapCustom(19, "Login needs to be called first"); }

// A failed read leaves the modality open for these (no data yet, decoder hiccups, peer codes).
bool keepsModalityOpen(const Error& e) {
  const int32_t code = e->code();
  if (code == 33 || code == 53 || code == 54) return true;
  const std::string& text = e->description();
  return text.find("Decode Error") != std::string::npos || text.find("EOF") != std::string::npos ||
         text.find("ByteData") != std::string::npos;
}

// The cloud's websocket port from the settings; the dial answers a settings
// failure as its own.
std::pair<uint16_t, Error> cloudPort() {
  orvane_settings::Settings settings;
  if (Error err = orvane_settings::Load(settings); orvane_error::IsFailure(err))
    return {0, orvane_error::WrapError(27, err)};
  return {settings.cloudPort, nullptr};
}

// A new signalling connection to the cloud, dialled (blocking, up to the
// handshake limit).
Error openCloudConnection(WSInfo& info) {
  auto [port, err] = cloudPort();
  if (err) return err;
  return info.WS->OpenChannel(port, orvane_security::GetTarvenoxIP());
}

// Connect attempts per ConnectGo, and the codes that end them at once (no
// retry would help: the robot's media side refused, not the connection).
const int kConnectAttempts = 3;
const int32_t kConnectStopCodes[] = {47, 44, 50};
// A network mode without a session kind (the availability check lets only
// known modes through, so this is a safeguard).
const int32_t kNoSessionCode = 25;

// The pause after a failed attempt (5 s; tests shorten it in the settings).
std::chrono::milliseconds connectRetryWait() {
  orvane_settings::Settings settings;
  if (orvane_error::IsFailure(orvane_settings::Load(settings))) return orvane_settings::Settings{}.connectRetryWait;
  return settings.connectRetryWait;
}

}  // namespace

// One playback task per robot that plays "audition" through the library.
struct Client::PlaybackTask {
  std::jthread thread;
};

Client::Client() { resetClientVariables(); }

Client::~Client() { stopAllPlayback(); }

Client& TheClient() {
  // Never destroyed: exports may still run while the process unloads.
  static Client* client = new Client();
  return *client;
}

void Client::resetClientVariables() {
  // Each playback task holds its robot's session: stopped here, a session the
  // reset drops ends with the reset (its peer connection, reconnect loop and
  // speaker), not at the next close of the client.
  stopAllPlayback();
  // Fresh tables are made first and swapped in under each table's own lock, so
  // no lock is held while another is taken. The old contents die outside the locks.
  decltype(mConnectedRobots) oldRobots;
  decltype(mLatencyTrackers) oldTrackers;
  decltype(mWsInfos) oldWsInfos;
  decltype(mAuditionDiodes) oldDiodes;
  {
    std::lock_guard lock(mStateMutex);
    // The password is kept only while robots may still log in with it.
    orvane::WipePassword(mCurrentUser);
    orvane::WipeLogin(mStoredLogin);
    mCurrentUser = qox::sdk::UserDetails();
    mStoredLogin = qox::sdk::LoginProto();
    mLastRobotList.clear();
    mCurrentGeoRange = qox::structs::GeoStruct();
    oldWsInfos.swap(mWsInfos);
    mAudioModalities.clear();
    oldDiodes.swap(mAuditionDiodes);
  }
  {
    std::lock_guard robots(mRobotsLock);
    oldRobots.swap(mConnectedRobots);
  }
  {
    std::lock_guard trackers(mTrackerMutex);
    oldTrackers.swap(mLatencyTrackers);
  }
  mInternalAudio = false;
  mSetupDone = false;
  mUserLoggedIn = false;
}

Error Client::Setup(const qox::sdk::SetupClientProto& request) {
  Log("Started Client Setup");
  {
    std::lock_guard lock(mStateMutex);
    *mModuleConfig.mutable_audio_params() = request.audio_params();
    mModuleConfig.set_latencylogging(request.latencylogging());
    mModuleConfig.set_usesystemconnection(request.usesystemconnection());
  }
  resetClientVariables();
  mSetupDone = true;
  orvane_perf::SetLatencyLogging(request.latencylogging());

  if (Error err = orvane_perf::StartLogging("QOXClientLog", request.logdir()); orvane_error::IsFailure(err)) {
    return err;
  }
  const auto& backends = request.audio_params().backends();
  mInternalAudio = backends.empty() || backends[0] != "notinternal";

  // The session audio settings; only logged here, each robot session derives
  // its own from the module configuration.
  qox::structs::AudioParams requested = request.audio_params();
  orvane_audio::AudioParams audio;
  audio.Backends = orvane_audio::GetBackends(requested.backends());
  audio.SampleRate = requested.samplerate();
  audio.Channels = requested.channels();
  audio.SizeInFrames = requested.sizeinframes();
  audio.BufferSize = audio.SizeInFrames ? orvane_audio::GetBufferSizeFrames(requested)
                                        : orvane_audio::GetBufferSizeMs(requested);
  Log("{}", audio.String());
  Log("Setup Complete");
  return SuccessError();
}

Error Client::checkSetupAndLogin() {
  if (!mSetupDone) return setupNeeded();
  if (!mUserLoggedIn) return loginNeeded();
  return nullptr;
}

Error Client::LoginUser(const qox::sdk::LoginProto& request) {
  if (!mSetupDone) return setupNeeded();
  if (mUserLoggedIn) {
    Log("User already logged in");
    return SuccessError();
  }
  auto info = std::make_shared<WSInfo>();
  info->WS = std::make_shared<WebsocketTransport>();
  {
    std::lock_guard lock(mStateMutex);
    mWsInfos[kLoginConnection] = info;
  }
  if (Error err = openCloudConnection(*info); orvane_error::IsFailure(err)) return err;

  // Network waits run without the state lock; the entry's connection id is empty here.
  auto [user, connectionId, err] = orvane::LoginUser(*info->WS, request.username(), request.password(),
                                                     request.systraylogin(), std::string());
  if (orvane_error::IsFailure(err)) return err;
  {
    std::lock_guard lock(mStateMutex);
    info->ConnectionID = connectionId;
    orvane::WipePassword(mCurrentUser);
    mCurrentUser = std::move(user);
    orvane::WipeLogin(mStoredLogin);
    mStoredLogin = request;
  }
  Log("User logged in with connection {}", connectionId);
  mUserLoggedIn = true;
  return SuccessError();
}

qox::sdk::GetRobotsProtoReply Client::GetRobots(const qox::sdk::GetRobotsProtoRequest& request) {
  qox::sdk::GetRobotsProtoReply reply;
  if (Error refused = checkSetupAndLogin()) {
    *reply.mutable_localsearcherror() = *refused;
    *reply.mutable_remotesearcherror() = *refused;
    return reply;
  }
  mSystrayRobot = request.systrayrobot();
  std::shared_ptr<WSInfo> info;
  qox::sdk::UserDetails user;
  const WipedUser wipeUser{user};
  qox::structs::GeoStruct geo;
  {
    std::lock_guard lock(mStateMutex);
    mCurrentGeoRange = request.has_georange() ? request.georange() : qox::structs::GeoStruct();
    geo = mCurrentGeoRange;
    user = mCurrentUser;
    // The user's own login connection; it has no other reader.
    if (auto it = mWsInfos.find(kLoginConnection); it != mWsInfos.end()) info = it->second;
  }
  std::shared_ptr<WebsocketTransport> ws = info ? info->WS : std::make_shared<WebsocketTransport>();

  auto [robots, localErr, remoteErr] =
      orvane::GetRobots(*ws, user, request.getlocal(), request.getremote(), geo, request.systrayrobot());
  {
    std::lock_guard lock(mStateMutex);
    mCurrentUser.set_securitytoken(user.securitytoken());  // the cloud hands out a new one with each list
    mLastRobotList = robots;
  }
  for (auto& robot : robots) *reply.add_robots() = std::move(robot);
  if (localErr) {
    *reply.mutable_localsearcherror() = *localErr;
  } else {
    reply.mutable_localsearcherror()->set_success(true);
  }
  if (remoteErr) {
    *reply.mutable_remotesearcherror() = *remoteErr;
  } else {
    reply.mutable_remotesearcherror()->set_success(true);
  }
  return reply;
}

Error Client::ConnectCommon(const qox::sdk::ChosenRobotProto& request) {
  std::lock_guard client(mClientMutex);
  if (Error refused = checkSetupAndLogin()) return refused;
  const qox::robot::Robot& chosen = request.chosenone();
  const std::string& id = chosen.robot_id();

  // A connection of the robot's own, logged in again; it stays in the table
  // whatever the checks below decide.
  auto info = std::make_shared<WSInfo>();
  info->WS = std::make_shared<WebsocketTransport>();
  qox::sdk::LoginProto login;
  const WipedLogin wipe{login};
  {
    std::lock_guard lock(mStateMutex);
    mWsInfos[id] = info;
    login = mStoredLogin;
  }
  if (Error err = openCloudConnection(*info); orvane_error::IsFailure(err)) return err;
  auto [loggedIn, connectionId, loginErr] =
      orvane::LoginUser(*info->WS, login.username(), login.password(), login.systraylogin(), std::string());
  orvane::WipePassword(loggedIn);
  if (orvane_error::IsFailure(loginErr)) return loginErr;
  {
    std::lock_guard lock(mStateMutex);
    info->ConnectionID = connectionId;
  }
  Log("Logged in with connection id {} for robot id {}", connectionId, id);

  Log("Checking not already connected");
  if (lookup(id)) {
    const std::string text = "Robot with id " + id + " has already been connected";
    Log("{}", text);
    return WrapCustom(0, text);
  }
  if (!chosen.robot_state().available()) {
    const std::string text = "Robot with id " + id + " is not active and/or available";
    Log("{}", text);
    return WrapCustom(0, text);
  }
  Log("Checking robot is still available");
  qox::sdk::UserDetails user;
  const WipedUser wipeUser{user};
  qox::structs::GeoStruct geo;
  bool listed = false;
  {
    std::lock_guard lock(mStateMutex);
    listed = std::any_of(mLastRobotList.begin(), mLastRobotList.end(),
                         [&](const qox::robot::Robot& r) { return r.robot_id() == id; });
    user = mCurrentUser;
    geo = mCurrentGeoRange;
  }
  if (!listed) {
    const std::string text = "Robot with id " + id + " is not present in list of robots";
    Log("{}", text);
    return WrapCustom(8, text);
  }

  auto [details, availableErr] = orvane::CheckRobotAvailability(*info->WS, chosen, user, geo, mSystrayRobot);
  {
    std::lock_guard lock(mStateMutex);
    mCurrentUser.set_securitytoken(user.securitytoken());
  }
  if (orvane_error::IsFailure(availableErr)) {
    Log("{}", orvane_error::ToString(availableErr));
    return availableErr;
  }
  if (!details.robot_state().available()) return WrapCustom(8, "Robot is not online");

  return connectAttempts(details, info);
}

Error Client::connectAttempts(const qox::robot::Robot& details, const std::shared_ptr<WSInfo>& info) {
  const std::string& id = details.robot_id();
  const std::string& mode = details.robot_state().networkmode();
  qox::sdk::ModuleConfig config;
  qox::sdk::UserDetails user;
  qox::sdk::LoginProto login;
  const WipedLogin wipe{login};
  const WipedUser wipeUser{user};
  {
    std::lock_guard lock(mStateMutex);
    config = mModuleConfig;
    user = mCurrentUser;
    login = mStoredLogin;
  }
  const std::chrono::milliseconds retryWait = connectRetryWait();

  Error lastFailure;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    // A failed remote attempt's disconnect closed the robot's websocket: the
    // next attempt dials and logs in again.
    if (attempt > 1 && !info->WS->IsConnected()) {
      if (Error err = openCloudConnection(*info); orvane_error::IsFailure(err)) return err;
      auto [again, againId, againErr] =
          orvane::LoginUser(*info->WS, login.username(), login.password(), login.systraylogin(), std::string());
      orvane::WipePassword(again);
      if (orvane_error::IsFailure(againErr)) return againErr;
      std::lock_guard lock(mStateMutex);
      info->ConnectionID = againId;
    }
    // A fresh session for every attempt.
    std::shared_ptr<orvane::Robot> robot = newSession(mode);
    if (!robot) {
      const std::string text = "No session is available for network mode " + mode;
      Log("{}", text);
      return WrapCustom(kNoSessionCode, text);
    }
    Error err = robot->Setup(config, id, details, user, info, login);
    if (orvane_error::IsFailure(err)) {
      Log("Error setting up transport for robot {} : {}", id, err->description());
      return err;
    }
    err = robot->Connect();
    if (orvane_error::IsSuccess(err)) {
      Log("Successfully connected to {}", details.name());
      AddConnectedRobot(id, std::move(robot));
      return SuccessError();
    }
    if (std::find(std::begin(kConnectStopCodes), std::end(kConnectStopCodes), err->code()) !=
        std::end(kConnectStopCodes)) {
      // No retry. The session is still released: its tasks and connections end
      // here rather than with the last reference.
      robot->Disconnect();
      return err;
    }
    Log("Connection Attempt {} of {}: Error connecting to robot {} : {}", attempt, kConnectAttempts, id,
        err->description());
    robot->Disconnect();
    robot.reset();
    lastFailure = err;
    Log("Attempting again in 5 seconds...");
    std::this_thread::sleep_for(retryWait);
  }
  return lastFailure;
}

std::shared_ptr<orvane::Robot> Client::newSession(const std::string& networkMode) {
  SessionFactory factory;
  {
    std::lock_guard lock(mStateMutex);
    factory = mSessionFactory;
  }
  return factory ? factory(networkMode) : orvane::GetRobotInterface(networkMode);
}

void Client::SetSessionFactoryForTesting(SessionFactory factory) {
  std::lock_guard lock(mStateMutex);
  mSessionFactory = std::move(factory);
}

void Client::AddConnectedRobot(const std::string& robotId, std::shared_ptr<orvane::Robot> robot) {
  std::lock_guard lock(mRobotsLock);
  mConnectedRobots[robotId] = std::move(robot);
}

std::shared_ptr<orvane::Robot> Client::lookup(const std::string& robotId) {
  std::shared_lock lock(mRobotsLock);
  auto it = mConnectedRobots.find(robotId);
  return it == mConnectedRobots.end() ? nullptr : it->second;
}

Error Client::notConnected(const std::string& robotId, int32_t code) {
  std::string text = "Robot with id " + robotId + " has not been connected";
  Log("{}", text);
  return WrapCustom(code, text);
}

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
  if (!robot) return notConnected(robotId, 5);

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
  if (!robot) return notConnected(robotId, 22);

  const auto details = robot->GetRobotDetails();
  const auto& inputs = details->robot_config().input_modalities();
  if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) {
    std::string text = "Cannot set modality " + name + " for robot " + robotId +
                       " -  modality is not present or modality is not input but output";
    Log("{}", text);
    return WrapCustom(22, text);
  }
  qox::structs::DataMessage sample;
  sample.set_data_type(static_cast<qox::structs::DataMessage::DataType>(dataType));
  sample.set_data(std::move(bytes));
  sample.set_timestamp(timestamp);
  if (!robot->CheckModalityOpen(name)) {
    std::string text = "Cannot set modality " + name + " for robot " + robotId + " -  modality has not been opened";
    Log("{}", text);
    return WrapCustom(22, text);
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
    *reply.mutable_error() = *notConnected(robotId, 21);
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
        err = WrapCustom(54, "No audio data");
        break;
      }
      std::this_thread::sleep_for(mTimings.getModalityRetryWait);
      if (attempt == kBlockingRetries) {
        err = WrapCustom(54, "Blocking limit reached");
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
    if (!sample && (!err || err->code() == 54) && mSetupDone) err = WrapCustom(54, "Blocking limit reached");
  } else {
    for (int call = 1;; ++call) {
      std::tie(sample, err) = robot->GetModality(name, kGetModalityAttempts);
      if (sample) break;
      std::this_thread::sleep_for(mTimings.getModalityRetryWait);
      if (!mSetupDone) break;
      if (call == kBlockingRetries + 1) {
        err = WrapCustom(54, "Blocking limit reached");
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
  if (orvane_error::IsSuccess(err)) err = WrapCustom(54, "No data available");
  if (!keepsModalityOpen(err)) robot->CloseModality(name);
  *reply.mutable_error() = *err;
  return reply;
}

Error Client::UpdateTexture(const std::string& robotId, int index, uint8_t* memory, uint64_t length,
                             int channelOrder) {
  Log("Update Texture called with ptr: {}", length);
  if (!mSetupDone) return setupNeeded();
  // The block is never read or written here; it is only refused when unusable.
  if (memory == nullptr) return WrapCustom(69, "Texture buffer is null");
  if (length > kMaxTextureLength) return WrapCustom(69, "Texture buffer is larger than 2^31 bytes");
  if (!mUserLoggedIn) return loginNeeded();
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, 21);
  Error err = robot->SetTexturePtr(index, std::span<uint8_t>(memory, length), channelOrder);
  return err ? err : SuccessError();
}

Error Client::CloseModality(const std::string& robotId, const std::string& name) {
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, 23);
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

Error Client::Disconnect(const std::string& robotId) {
  std::lock_guard disconnect(mDisconnectLock);
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, 9);

  for (const auto& name : robot->GetOpenModalities()) CloseModality(robotId, name);
  stopAuditionPlayback(robotId);

  Error err;
  {
    std::lock_guard robots(mRobotsLock);
    err = robot->Disconnect();
    mConnectedRobots.erase(robotId);
  }
  {
    std::lock_guard lock(mStateMutex);
    mWsInfos.erase(robotId);
    mAudioModalities.erase(robotId);
    mAuditionDiodes.erase(robotId);
  }
  {
    std::lock_guard trackers(mTrackerMutex);
    mLatencyTrackers.erase(robotId);
  }
  if (orvane_error::IsFailure(err)) {
    Log("{}", orvane_error::ToString(err));
    return err;
  }
  return SuccessError();
}

void Client::CloseClientInterface() {
  stopAllPlayback();
  {
    std::lock_guard robots(mRobotsLock);
    for (auto it = mConnectedRobots.begin(); it != mConnectedRobots.end();) {
      const std::string id = it->first;
      Error err = it->second->Disconnect();
      it = mConnectedRobots.erase(it);
      if (orvane_error::IsFailure(err)) Log("Error deleting robot with id {}", id);
      Log("Robot with id {} disconnected", id);
    }
  }
  resetClientVariables();
  orvane_perf::CloseLogging();
}

void Client::startAuditionPlayback(const std::string& robotId, std::shared_ptr<orvane::Robot> robot) {
  // One task per robot: a new open replaces the previous task, so the robot's
  // receive ring keeps a single reader.
  stopAuditionPlayback(robotId);
  const std::shared_ptr<orvane_diode::DataMessageDiode> diode = auditionDiode(robotId);
  auto task = std::make_unique<PlaybackTask>();
  task->thread = std::jthread([robot, diode](std::stop_token stop) {
    orvane_perf::FpsLagTracker tracker;
    tracker.Initialise(robot->GetRobotDetails()->name(), kAudition, "Playback End to End Latency", nullptr);
    qox::data::AudioSamples record;
    while (!stop.stop_requested()) {
      try {
        auto [sample, err] = robot->GetModality(kAudition, 1);
        bool ok = orvane_error::IsSuccess(err) && sample;
        if (ok) {
          diode->Set(sample);
          ok = record.ParseFromString(sample->data());
        }
        if (!ok) {
          std::this_thread::sleep_for(kPlaybackIdleWait);
          continue;
        }
        tracker.Increment(sample->timestamp());
        robot->SetAudioPlaybackFrame(record);
      } catch (const std::exception& e) {
        Log("Audition playback fault: {}", e.what());
        std::this_thread::sleep_for(kPlaybackIdleWait);
      }
    }
  });
  std::lock_guard lock(mPlaybackMutex);
  mPlayback[robotId] = std::move(task);
}

std::shared_ptr<orvane_diode::DataMessageDiode> Client::auditionDiode(const std::string& robotId) {
  std::lock_guard lock(mStateMutex);
  auto& diode = mAuditionDiodes[robotId];
  if (!diode) diode = orvane_diode::NewDataMessageDiode(kAuditionRingSize, nullptr, orvane_diode::kOneToOne);
  return diode;
}

void Client::stopAuditionPlayback(const std::string& robotId) {
  std::unique_ptr<PlaybackTask> task;
  {
    std::lock_guard lock(mPlaybackMutex);
    auto it = mPlayback.find(robotId);
    if (it == mPlayback.end()) return;
    task = std::move(it->second);
    mPlayback.erase(it);
  }
  // jthread's destructor requests stop and joins, outside the lock.
}

void Client::stopAllPlayback() {
  std::map<std::string, std::unique_ptr<PlaybackTask>> tasks;
  {
    std::lock_guard lock(mPlaybackMutex);
    tasks.swap(mPlayback);
  }
}

void Client::TrackRobot(const std::string& robotId, const std::string& robotName) {
  std::lock_guard lock(mTrackerMutex);
  mRobotNames[robotId] = robotName;
  mLatencyTrackers[robotId].clear();
}

void Client::TrackModality(const std::string& robotId, const std::string& modality) {
  std::lock_guard lock(mTrackerMutex);
  auto tracker = std::make_shared<orvane_perf::FpsLagTracker>();
  auto name = mRobotNames.find(robotId);
  tracker->Initialise(name == mRobotNames.end() ? "" : name->second, modality, "End to End Latency", nullptr);
  mLatencyTrackers[robotId][modality] = std::move(tracker);
}

void Client::Increment(const std::string& robotId, const std::string& modality, int64_t timestamp) {
  std::shared_ptr<orvane_perf::FpsLagTracker> tracker;
  {
    std::lock_guard lock(mTrackerMutex);
    auto robot = mLatencyTrackers.find(robotId);
    if (robot == mLatencyTrackers.end()) return;
    auto it = robot->second.find(modality);
    if (it == robot->second.end()) return;
    tracker = it->second;
  }
  tracker->Increment(timestamp);
}

std::shared_ptr<orvane_perf::FpsLagTracker> Client::LatencyTrackerForTesting(const std::string& robotId,
                                                                             const std::string& modality) {
  std::lock_guard lock(mTrackerMutex);
  auto robot = mLatencyTrackers.find(robotId);
  if (robot == mLatencyTrackers.end()) return nullptr;
  auto it = robot->second.find(modality);
  return it == robot->second.end() ? nullptr : it->second;
}

qox::sdk::LoginProto Client::StoredLoginForTesting() {
  std::lock_guard lock(mStateMutex);
  return mStoredLogin;
}

void Client::ResetRobotNames() {
  std::lock_guard lock(mTrackerMutex);
  mRobotNames.clear();
}

}  // namespace capi
