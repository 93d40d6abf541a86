// The client's life: setup, the user's login and the close. Robots, modalities,
// playback and trackers each have their own file (client_*.cpp).
#include "capi/client.h"

#include "orvane/login.h"
#include "orvane_audio/audio_params.h"
#include "orvane_perf/log.h"
#include "orvane_transport/cloud/websocket_transport.h"

namespace capi {

using orvane_error::Code;
using orvane_error::SuccessError;
using orvane_error::WrapCustom;
using orvane_perf::Log;
using orvane_transport::WebsocketTransport;
using orvane_transport::WSInfo;

Error Client::setupNeeded() { return WrapCustom(Code::SetupNotCalled, "Setup needs to be called first"); }
Error Client::loginNeeded() { return WrapCustom(Code::NotLoggedIn, "Login needs to be called first"); }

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
  audio.mBackends = orvane_audio::GetBackends(requested.backends());
  audio.mSampleRate = requested.samplerate();
  audio.mChannels = requested.channels();
  audio.mSizeInFrames = requested.sizeinframes();
  audio.mBufferSize = audio.mSizeInFrames ? orvane_audio::GetBufferSizeFrames(requested)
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
  // Network waits run without the state lock; the entry's connection id is empty here.
  orvane::CloudLogin login = orvane::DialAndLogin(*info->WS, request);
  if (orvane_error::IsFailure(login.err)) return login.err;
  const std::string& connectionId = login.connectionId;
  {
    std::lock_guard lock(mStateMutex);
    info->ConnectionID = connectionId;
    orvane::WipePassword(mCurrentUser);
    mCurrentUser = std::move(login.user);
    orvane::WipeLogin(mStoredLogin);
    mStoredLogin = request;
  }
  Log("User logged in with connection {}", connectionId);
  mUserLoggedIn = true;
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

qox::sdk::LoginProto Client::StoredLoginForTesting() {
  std::lock_guard lock(mStateMutex);
  return mStoredLogin;
}

}  // namespace capi
