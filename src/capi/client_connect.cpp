// The robots: the list, connecting (checks, then attempts with fresh sessions),
// the table of connected robots and disconnecting.
#include "capi/client.h"

#include <algorithm>

#include "orvane/login.h"
#include "orvane/robot_interface.h"
#include "orvane/robot_discovery.h"
#include "orvane_perf/log.h"
#include "orvane_settings/settings.h"
#include "orvane_transport/cloud/websocket_transport.h"

namespace capi {

using orvane_error::Code;
using orvane_error::SuccessError;
using orvane_error::WrapCustom;
using orvane_perf::Log;

namespace {

using orvane_transport::WebsocketTransport;
using orvane_transport::WSInfo;

// Local copies of the stored login and of the user made from it are wiped
// when they go, like the stored login itself.
struct WipedLogin {
  // The guard holds only a reference, so it is declared after the object it wipes. Locals are
  // destroyed in reverse order, which makes the wipe run on every return path while the proto
  // still exists.
  qox::sdk::LoginProto& mLogin;
  ~WipedLogin() { orvane::WipeLogin(mLogin); }
};
struct WipedUser {
  qox::sdk::UserDetails& mUser;
  ~WipedUser() { orvane::WipePassword(mUser); }
};

// Connect attempts per ConnectGo, and the codes that end them at once (no
// retry would help: the robot's media side refused, not the connection).
const int kConnectAttempts = 3;
const Code kConnectStopCodes[] = {Code::DecoderNoFrame, Code::Peer44, Code::EncoderStartFailed};

// The pause after a failed attempt (5 s; tests shorten it in the settings).
std::chrono::milliseconds connectRetryWait() {
  // When loading fails, the wait comes from a new Settings object, not from the one Load may have
  // partly filled.
  orvane_settings::Settings settings;
  if (orvane_error::IsFailure(orvane_settings::Load(settings))) return orvane_settings::Settings{}.connectRetryWait;
  return settings.connectRetryWait;
}

}  // namespace

// Copies the state it needs under mStateMutex, searches without the lock, then locks again to
// store the results. Local and remote errors are reported separately, so one search can fail while
// the other still delivers robots. A refusal before the search fills both.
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
    // A request without a range resets the stored one to an empty GeoStruct. ConnectCommon later
    // passes the stored range to its availability check.
    mCurrentGeoRange = request.has_georange() ? request.georange() : qox::structs::GeoStruct();
    geo = mCurrentGeoRange;
    user = mCurrentUser;
    // The user's own login connection; it has no other reader.
    if (auto it = mWsInfos.find(kLoginConnection); it != mWsInfos.end()) info = it->second;
  }
  // The search takes the transport by reference, so it needs an object even when the table holds
  // no login connection.
  std::shared_ptr<WebsocketTransport> ws = info ? info->WS : std::make_shared<WebsocketTransport>();

  auto [robots, localErr, remoteErr] =
      orvane::GetRobots(*ws, user, request.getlocal(), request.getremote(), geo, request.systrayrobot());
  {
    std::lock_guard lock(mStateMutex);
    mCurrentUser.set_securitytoken(user.securitytoken());  // the cloud hands out a new one with each list
    // The cached list is replaced, not merged, and ConnectCommon accepts only ids found in it. The
    // copy must be made before the loop below moves the robots into the reply.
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

// Runs its checks from the request's own data towards the cloud's answer and returns the first
// failure. mClientMutex is held throughout, retry pauses included, so a second connect waits for
// the first to finish. mStateMutex is taken inside it only for short copies, never across a
// network call.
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
  orvane::CloudLogin loggedIn = orvane::DialAndLogin(*info->WS, login);
  // Wiped before the error check, so the password is gone on the failure path too.
  orvane::WipePassword(loggedIn.user);
  if (orvane_error::IsFailure(loggedIn.err)) return loggedIn.err;
  {
    // The info is already in mWsInfos, where other threads can reach it, so its id is written
    // under the lock.
    std::lock_guard lock(mStateMutex);
    info->ConnectionID = loggedIn.connectionId;
  }
  Log("Logged in with connection id {} for robot id {}", loggedIn.connectionId, id);

  Log("Checking not already connected");
  if (lookup(id)) {
    const std::string text = "Robot with id " + id + " has already been connected";
    Log("{}", text);
    return WrapCustom(Code::Uncoded, text);
  }
  // This tests the availability the caller passed in, which may be old. The state the cloud check
  // returns is tested separately further down.
  if (!chosen.robot_state().available()) {
    const std::string text = "Robot with id " + id + " is not active and/or available";
    Log("{}", text);
    return WrapCustom(Code::Uncoded, text);
  }
  Log("Checking robot is still available");
  qox::sdk::UserDetails user;
  const WipedUser wipeUser{user};
  qox::structs::GeoStruct geo;
  bool listed = false;
  {
    // The list is empty until GetRobots has run, so connecting without listing first ends in
    // RobotOffline.
    std::lock_guard lock(mStateMutex);
    listed = std::any_of(mLastRobotList.begin(), mLastRobotList.end(),
                         [&](const qox::robot::Robot& r) { return r.robot_id() == id; });
    user = mCurrentUser;
    geo = mCurrentGeoRange;
  }
  if (!listed) {
    const std::string text = "Robot with id " + id + " is not present in list of robots";
    Log("{}", text);
    return WrapCustom(Code::RobotOffline, text);
  }

  auto [details, availableErr] = orvane::CheckRobotAvailability(*info->WS, chosen, user, geo, mSystrayRobot);
  {
    std::lock_guard lock(mStateMutex);
    // The token is stored before the error is looked at, so a token replaced during a failed check
    // is not lost.
    mCurrentUser.set_securitytoken(user.securitytoken());
  }
  if (orvane_error::IsFailure(availableErr)) {
    Log("{}", orvane_error::ToString(availableErr));
    return availableErr;
  }
  // The check can succeed and still describe a robot that is not available, so both results are
  // tested.
  if (!details.robot_state().available()) return WrapCustom(Code::RobotOffline, "Robot is not online");

  // The attempts use the details from the check, not the caller's copy, for the network mode and
  // name.
  return connectAttempts(details, info);
}

// Makes up to kConnectAttempts tries, each with its own session, and returns at the first success.
// A failed login, a missing session, a Setup failure or a stop code ends the loop early; other
// Connect failures are disconnected, remembered and retried after a pause.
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
      // Logs in on the same WSInfo, so the entry in mWsInfos stays the one the session uses.
      orvane::CloudLogin again = orvane::DialAndLogin(*info->WS, login);
      orvane::WipePassword(again.user);
      if (orvane_error::IsFailure(again.err)) return again.err;
      // This lock ends with the if block. It must not last longer, because newSession below takes
      // mStateMutex itself.
      std::lock_guard lock(mStateMutex);
      info->ConnectionID = again.connectionId;
    }
    // A fresh session for every attempt.
    std::shared_ptr<orvane::Robot> robot = newSession(mode);
    if (!robot) {
      // A safeguard: the availability check lets only known network modes through.
      const std::string text = "No session is available for network mode " + mode;
      Log("{}", text);
      return WrapCustom(Code::PeerConnectionFailed, text);
    }
    Error err = robot->Setup(config, id, details, user, info, login);
    if (orvane_error::IsFailure(err)) {
      Log("Error setting up transport for robot {} : {}", id, err->description());
      return err;
    }
    err = robot->Connect();
    if (orvane_error::IsSuccess(err)) {
      Log("Successfully connected to {}", details.name());
      // From here the table owns the session, and lookup can hand it to other calls.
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
    // Disconnect comes before the next pass because it may close the websocket, which the
    // IsConnected test at the top of the loop then notices.
    robot->Disconnect();
    robot.reset();
    lastFailure = err;
    Log("Attempting again in 5 seconds...");
    // The pause follows the third failure as well, so three failures at the 5 s default spend 15 s
    // waiting.
    std::this_thread::sleep_for(retryWait);
  }
  // Reached only when every attempt failed in Connect, so lastFailure is set.
  return lastFailure;
}

std::shared_ptr<orvane::Robot> Client::newSession(const std::string& networkMode) {
  SessionFactory factory;
  {
    std::lock_guard lock(mStateMutex);
    // The factory is copied and then called without the lock, so a slow factory, or one that calls
    // back into the client, does not block on mStateMutex.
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

// Returns a shared pointer, so the session stays alive for the caller even if Disconnect erases
// the entry meanwhile. Null means not connected.
std::shared_ptr<orvane::Robot> Client::lookup(const std::string& robotId) {
  std::shared_lock lock(mRobotsLock);
  auto it = mConnectedRobots.find(robotId);
  return it == mConnectedRobots.end() ? nullptr : it->second;
}

Error Client::notConnected(const std::string& robotId, Code code) {
  std::string text = "Robot with id " + robotId + " has not been connected";
  Log("{}", text);
  return WrapCustom(code, text);
}

// Closes the modalities and audition playback while the robot is still in the table, then ends the
// session and drops its per-robot state. mDisconnectLock serializes callers: of two concurrent
// calls for one robot, the second finds no entry and gets DisconnectRefused.
Error Client::Disconnect(const std::string& robotId) {
  std::lock_guard disconnect(mDisconnectLock);
  auto robot = lookup(robotId);
  if (!robot) return notConnected(robotId, Code::DisconnectRefused);

  for (const auto& name : robot->GetOpenModalities()) CloseModality(robotId, name);
  stopAuditionPlayback(robotId);

  Error err;
  {
    // Held exclusively over both steps, so no lookup can return the robot between its disconnect
    // and its removal.
    std::lock_guard robots(mRobotsLock);
    err = robot->Disconnect();
    // The entry goes even when the disconnect failed. The error is returned only after all tables
    // are cleared, so the robot can be connected again.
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

}  // namespace capi
