/*
 * Runs the signalling side of one robot session over a cloud websocket. Setup builds the encoder,
 * decoder and peer connection, then starts a supervisor loop that reads the websocket and a
 * forwarder that sends local ICE candidates. Connect and Disconnect send a request and block on a
 * ReplySlot, while the supervisor loop hands incoming messages to short handler tasks that fill
 * that slot. Teardown goes through stopTasks, which raises the stop state before it closes the
 * websocket and joins the threads, so nothing new can start behind it.
 */
#include "orvane/robot_remote.h"

#include <algorithm>
#include <utility>

#include "orvane/login.h"
#include "orvane_diode/task.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_settings/settings.h"
#include "orvane_msgs/records.h"
#include "orvane_transport/rtc/rtc_session_description.h"

namespace orvane {

using orvane_error::Code;
using orvane_error::IsFailure;
using orvane_error::IsSuccess;
using orvane_error::SuccessError;
using orvane_error::WrapCustom;
using orvane_msgs::Message;
using orvane_msgs::SignalAction;
using orvane_perf::Log;

namespace {

constexpr orvane_common::ClientTypeEnum kUserClient = 2;
// Pushed on the candidate queue only to wake the forwarder. Its text is not read there, since
// mDisconnectFlag is already set by then and ends the loop first.
constexpr char kTerminate[] = "terminate";
// A wait set to 0 in the settings means "no limit"; the peer connection's
// answer wait needs a finite span, so it gets a day.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24);

// The one record of received workspaces: the first workspace from any robot
// acknowledges them for every session of the process.
const std::shared_ptr<ReceivedWorkspaces>& ProcessWorkspaces() {
  // The pointer is deliberately not freed, so the record is not destroyed during static
  // destruction at process exit, when a session may still hold or request it.
  static const auto* workspaces = new std::shared_ptr<ReceivedWorkspaces>(std::make_shared<ReceivedWorkspaces>());
  return *workspaces;
}

// Zero is treated differently per field: answerWait 0 becomes 24 hours, reconnectInterval 0 keeps
// the default of 5000 ms, and the other waits pass 0 on to mean no limit. If the settings cannot
// be loaded, the defaults of RemoteTimings apply throughout.
RemoteTimings LoadTimings() {
  RemoteTimings t;
  orvane_settings::Settings s;
  if (IsFailure(orvane_settings::Load(s))) return t;
  t.connectReplyWait = s.connectReplyWait;
  t.answerWait = s.answerWait.count() > 0 ? s.answerWait : kNoLimit;
  t.answerHandoverWait = s.answerHandoverWait;
  t.disconnectReplyWait = s.disconnectReplyWait;
  // A zero interval would make the reconnect loop dial again without a pause after each failure.
  if (s.reconnectInterval.count() > 0) t.reconnectInterval = s.reconnectInterval;
  return t;
}

// Read failures after which the cloud connection is gone for good.
bool ConnectionLost(const Error& e) {
  // The description is searched too, so an end of stream counts as a lost connection even under
  // another code. Other failures leave the supervisor loop reading on the same websocket.
  return e->code() == Code::ReadFailed || e->code() == Code::NotConnected ||
         e->description().find("EOF") != std::string::npos;
}

std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

}  // namespace

void MessageRecorder::Reset() {
  mMessages = qox::data::Recording();
  mRecording = false;
  mRecordingName.clear();
  mWrittenToDisk = false;
}

// ReplySlot

void ReplySlot::Arm() {
  std::lock_guard lock(mMutex);
  // A call still armed from before loses its queue here, so a late reply to it cannot be taken for
  // the reply to the new call.
  if (mCall) mCall->Discard();
  mCall = std::make_shared<Call>(1);
  // Closing is permanent: a call armed after Close gets a queue that is already closed, so its
  // Wait returns empty instead of sitting out the timeout.
  if (mClosed) mCall->Close();
}

void ReplySlot::Disarm() {
  std::lock_guard lock(mMutex);
  if (mCall) mCall->Discard();
  mCall.reset();
}

// Hands out a shared reference so that Wait can block without holding mMutex. With the mutex held,
// Offer could not deliver the very reply being waited for.
std::shared_ptr<ReplySlot::Call> ReplySlot::current() {
  std::lock_guard lock(mMutex);
  return mCall;
}

std::optional<Message> ReplySlot::Wait(std::chrono::milliseconds timeout) {
  // Without a preceding Arm, or after Disarm, there is no call and the result is empty at once.
  auto call = current();
  if (!call) return std::nullopt;
  // Waits without taking, then closes, then takes: a reply offered up to the
  // close still counts, and none can slip in behind the one taken.
  call->Wait(timeout.count() > 0 ? orvane_diode::QueueClock::duration(timeout) : orvane_diode::kForever);
  call->Close();
  std::optional<Message> reply = call->TryPop();
  std::lock_guard lock(mMutex);
  // Another Arm may have replaced the call during the wait; the newer call must stay armed, so the
  // slot is cleared only if it still holds this one.
  if (mCall == call) mCall.reset();
  return reply;
}

bool ReplySlot::Offer(const Message& message) {
  auto call = current();
  // The queue has room for one reply, so a duplicate arriving before the first is taken is refused
  // and reported as dropped.
  return call && call->TryPush(message);
}

void ReplySlot::Close() {
  std::lock_guard lock(mMutex);
  mClosed = true;
  if (mCall) mCall->Close();
}

// RobotRemote

RobotRemote::RobotRemote() = default;

RobotRemote::~RobotRemote() {
  // The tasks use a plain `this`, so they must be joined before any member is destroyed. The weak
  // references held by the callbacks have already expired at this point.
  stopTasks();
  // The audio devices stop before the callbacks' target goes.
  if (mAudioManager) mAudioManager->Close();
  // The reconnect loop, the last user of the login, has ended.
  WipeLogin(mLoginDetails);
  WipePassword(mUserDeets);
}

std::string RobotRemote::robotId() {
  std::lock_guard lock(mDetailsMutex);
  return mDetails->robot_id();
}

std::string RobotRemote::robotName() {
  std::lock_guard lock(mDetailsMutex);
  return mDetails->name();
}

std::string RobotRemote::userId() {
  std::lock_guard lock(mDetailsMutex);
  return mUserID;
}

// The pointer is borrowed from mSupervisor and is null before Setup. Setup fails on a null socket
// before it starts tasks or sets mSetUp, which is why Connect and the loops use the result
// unchecked.
orvane_transport::WebsocketTransport* RobotRemote::socket() const {
  return mSupervisor ? mSupervisor->WS.get() : nullptr;
}

Error RobotRemote::Setup(const qox::sdk::ModuleConfig& config, const std::string& /*robotId*/,
                         const qox::robot::Robot& details, const qox::sdk::UserDetails& user,
                         std::shared_ptr<orvane_transport::WSInfo> supervisor, const qox::sdk::LoginProto& login) {
  mUserDeets = user;
  SetID(user.user().user_id());
  mLoginDetails = login;
  mTimings = LoadTimings();

  mWorkspaces = ProcessWorkspaces();
  mBitrate = std::make_shared<BitrateSource>();
  // The encoder is made before the peer connection exists, so it asks through the shared
  // BitrateSource. Until a controller is stored there, the current bitrate comes back unchanged:
  // 500 in gives 500 out.
  mDataEncoder = std::make_unique<DataEncoder>(mWorkspaces, [source = mBitrate](int current) {
    std::shared_ptr<orvane_transport::BandwidthController> controller;
    {
      // Only the copy of the pointer is made under the lock; UpdateBitrate then runs without it,
      // and the copy keeps the controller alive meanwhile.
      std::lock_guard lock(source->mutex);
      controller = source->controller;
    }
    return controller ? controller->UpdateBitrate(current) : current;
  });
  mDataDecoder = std::make_unique<DataDecoder>(mWorkspaces);

  mCurrentlyRecording = false;
  {
    std::lock_guard lock(mTextureMutex);
    mTexturePtrs = TextureSlots{};
  }

  // This needs the session to be owned by a shared_ptr already. Otherwise the weak reference is
  // empty and both the capture and the data callback silently do nothing.
  const std::weak_ptr<RobotRemote> weak = weak_from_this();
  qox::structs::AudioParams audioParams = config.audio_params();
  mAudioManager = orvane_audio::NewAudioManager(details.name(), audioParams,
                                                [weak](orvane_msgs::SampleMessage& sample, int64_t captureTime) {
                                                  if (auto self = weak.lock()) self->CaptureCallback(sample, captureTime);
                                                });

  SetRobotDetails(details);
  Log("Setting up Remote Supervisor");
  mSupervisor = std::move(supervisor);
  {
    std::unique_lock lock(mModalitiesMutex);
    mOpenModalities.clear();
    mDataBuffer.clear();
    mPerf.clear();
  }
  mNtp = std::make_shared<orvane_perf::NTP>();
  mNtp->Init(details.name());

  Log("Setup Remote Modality Manager");
  orvane_transport::RTCOptions options;
  options.answerTimeout = mTimings.answerWait;
  mModalityManager = orvane_transport::RTCModalityManager::New(options);

  auto* ws = socket();
  if (ws == nullptr) return WrapCustom(Code::NotConnected, "Websocket not connected");
  // Done before the supervisor loop starts, so this session has no second reader on the websocket
  // during the exchange.
  auto [ice, iceErr] = GetICEFromCloud(*ws, userId(), kUserClient);
  if (IsFailure(iceErr)) return iceErr;

  Error err = mModalityManager->SetupManager(
      kUserClient, ToVector(details.robot_config().input_modalities()),
      ToVector(details.robot_config().output_modalities()), mNtp, ice,
      [weak](const std::string& label, const Message& header, const orvane_transport::DataView& data) {
        if (auto self = weak.lock()) self->DataCallback(label, header, data);
      });
  if (IsFailure(err)) return err;
  {
    std::lock_guard lock(mBitrate->mutex);
    mBitrate->controller = mModalityManager->BWControl();
  }

  {
    std::lock_guard lock(mTaskMutex);
    // Checked under the mutex that stopTasks uses to set mStopping: either the stop comes first
    // and no task starts, or both threads are stored where stopTasks finds them.
    if (mStopping) return WrapCustom(Code::SignallingFailed, "Session stopped");
    mSupervisorTask = orvane_diode::StartTask("rr:supervisor", orvane_perf::LogLine, [this] { remoteSupervisorLoop(); });
    mIceTask = orvane_diode::StartTask("rr:ice", orvane_perf::LogLine, [this] { handleICECandidates(); });
  }
  // Started after the tasks, so the websocket reader and the candidate forwarder are already
  // running when the peer connection begins its work.
  mModalityManager->StartManager();

  mWorkspaceFlag = false;
  // Set only once everything above has succeeded, because Connect relies on it before touching the
  // modality manager and the socket.
  mSetUp = true;
  Log("Remote Modality Manager setup complete");
  return SuccessError();
}

// Blocks through the whole exchange: takes the local offer, sends it to the robot, waits for the
// reply and hands the answer in it to the peer connection. The reply arrives through the
// supervisor loop and a handler task, so Connect must not be called from either.
Error RobotRemote::Connect() {
  // Without a completed Setup, or after a disconnect, no signalling task makes an offer.
  if (!mSetUp || mDisconnectFlag) return WrapCustom(Code::SignallingFailed, "No user offer was made");
  Log("Waiting for user offer");
  // The signalling task closes the queue when it fails before its offer.
  auto offer = mModalityManager->OfferChannel().Pop();
  if (!offer) {
    Log("No user offer was made");
    return WrapCustom(Code::SignallingFailed, "No user offer was made");
  }
  Log("User offer received");

  Message connect = orvane_msgs::NewBytesMessage(userId(), robotId(), kUserClient, SignalAction::Connect,
                                                 orvane_transport::SessionDescriptionToJson(*offer));
  Log("Sending connect message for connection {}", mSupervisor->ConnectionID);
  // Armed before sending, since a handler may offer the reply before SendMessage returns, and a
  // reply offered to an unarmed slot is dropped.
  mConnectUserChannel.Arm();
  if (Error err = socket()->SendMessage(connect); IsFailure(err)) {
    mConnectUserChannel.Disarm();
    return err;
  }

  Log("Waiting for connect user reply");
  auto reply = mConnectUserChannel.Wait(mTimings.connectReplyWait);
  // Empty on a timeout, but also when stopTasks closes the slot, so a stopped session ends this
  // wait early with the same error.
  if (!reply) {
    Log("Offer timed out");
    return WrapCustom(Code::SignallingFailed, "Offer timed out");
  }
  // An error record alone is not a refusal: one marked as success is accepted, and only a record
  // with success false ends the connect.
  if (reply->has_error() && !reply->error().success()) {
    Error refused = std::make_shared<const orvane_error::ErrorRecord>(reply->error());
    Log("{}", refused->description());
    return refused;
  }
  std::string why;
  auto answer = orvane_transport::SessionDescriptionFromJson(reply->data(), why);
  if (!answer) return WrapCustom(Code::AnswerUnreadable, why);

  const auto handover = mTimings.answerHandoverWait.count() > 0
                            ? orvane_diode::QueueClock::duration(mTimings.answerHandoverWait)
                            : orvane_diode::kForever;
  // Give fails when the answer is not taken within the handover wait, for instance because the
  // signalling side has already given up.
  if (!mModalityManager->AnswerChannel().Give(std::move(*answer), handover)) {
    Log("Offer timed out");
    return WrapCustom(Code::SignallingFailed, "Offer timed out");
  }
  Log("Robot Offer received. Starting Plugin Manager");
  return SuccessError();
}

Error RobotRemote::Disconnect() {
  Log("Disconnecting robot {}", robotId());
  // The exchange lets one caller alone go on to the disconnect request. It also sets the flag
  // early, so the forwarder and the supervisor loop treat what follows as a shutdown and do not
  // reconnect.
  if (mDisconnectFlag.exchange(true) || !mModalityManager) {
    // Disconnected before, or never set up: only the tasks are left to stop.
    stopTasks();
    return SuccessError();
  }
  if (IsFailure(mModalityManager->CloseManager())) Log("Error closing ModalityManager. Proceeding anyway");
  // Wakes the ICE forwarder (dropped when the close has already shut the queue,
  // which wakes it as well).
  mModalityManager->CandidatesOutChannel().PushNoWait(kTerminate);
  {
    std::thread ice;
    {
      std::lock_guard lock(mTaskMutex);
      // Moving the thread out leaves mIceTask non-joinable, so stopTasks does not join it a second
      // time, and the join itself runs without the mutex.
      ice = std::move(mIceTask);
    }
    orvane_diode::JoinOrDetach(ice);
  }

  auto* ws = socket();
  Error result;
  Message bye;
  bye.set_clienttype(kUserClient);
  bye.set_action(SignalAction::Disconnect);
  // The supervisor loop must still be running here, as it delivers the reply; this is why
  // stopTasks comes only at the end.
  mDisconnectUserChannel.Arm();
  if (Error err = ws ? ws->SendMessage(bye) : WrapCustom(Code::NotConnected, "Websocket not connected");
      IsFailure(err)) {
    mDisconnectUserChannel.Disarm();
    result = err;
  } else {
    Log("Waiting for disconnect user reply");
    auto reply = mDisconnectUserChannel.Wait(mTimings.disconnectReplyWait);
    if (!reply) {
      Log("Offer timed out");
      result = WrapCustom(Code::SignallingFailed, "Offer timed out");
    } else if (reply->success() || !reply->has_error()) {
      // A failure needs both signs: success false and an error record. A reply with success false
      // and no error still counts as a completed disconnect.
      result = SuccessError();
    } else {
      result = std::make_shared<const orvane_error::ErrorRecord>(reply->error());
    }
  }
  // The host's memory is never referenced after a disconnect, and the
  // websocket is closed whatever the reply, which ends the supervisor loop's
  // read so the loop can be joined.
  {
    std::lock_guard lock(mTextureMutex);
    mTexturePtrs = TextureSlots{};
  }
  stopTasks();
  return result;
}

// Repeat calls are harmless because threads and handlers are moved out of the members before
// joining, so a later call finds nothing started and returns early.
void RobotRemote::stopTasks() {
  bool started = false;
  {
    std::lock_guard lock(mTaskMutex);
    // From here on Setup and startHandler, which check this under the same mutex, add no more
    // tasks.
    mStopping = true;
    started = mSupervisorTask.joinable() || mIceTask.joinable() || !mHandlers.empty();
  }
  mDisconnectFlag = true;
  mStopCv.notify_all();
  mRegisterUserChannel.Close();
  mConnectUserChannel.Close();
  mDisconnectUserChannel.Close();
  if (mModalityManager) mModalityManager->CloseManager();
  // A session that started no task leaves its websocket open; it is closed only when there was
  // something to stop.
  if (!started) return;

  auto* ws = socket();
  // The supervisor loop may be blocked in ReadMessage, which the flags and the condition variable
  // cannot wake. Closing the socket makes the read fail, and the loop then sees mDisconnectFlag.
  if (ws) ws->CloseChannel();
  std::thread ice, supervisor;
  {
    std::lock_guard lock(mTaskMutex);
    // Joined outside the lock: the supervisor loop takes mTaskMutex on every turn, so joining it
    // with the mutex held would deadlock.
    ice = std::move(mIceTask);
    supervisor = std::move(mSupervisorTask);
  }
  orvane_diode::JoinOrDetach(ice);
  orvane_diode::JoinOrDetach(supervisor);
  // A reconnect that completed while the session was stopping.
  if (ws && ws->IsConnected()) ws->CloseChannel();
  // Comes after the supervisor join, because that loop is the one that starts handlers; the list
  // cannot grow any more.
  reapHandlers(true);
}

bool RobotRemote::pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mTaskMutex);
  // The predicate is tested before sleeping, so a stop raised earlier is noticed at once, and
  // spurious wakeups do not shorten the wait.
  return !mStopCv.wait_for(lock, wait, [this] { return mStopping; });
}

size_t RobotRemote::RunningTasks() {
  std::lock_guard lock(mTaskMutex);
  // The two loops count until their threads are moved out for joining, even if their functions
  // have already returned; handlers count by their done flag instead.
  size_t n = (mSupervisorTask.joinable() ? 1 : 0) + (mIceTask.joinable() ? 1 : 0);
  for (const auto& task : mHandlers)
    if (!task.done->load()) ++n;
  return n;
}

void RobotRemote::remoteSupervisorLoop() {
  Log("Started remote supervisor handler for {}", robotName());
  auto* ws = socket();
  // Reads go on while a disconnect waits for its reply; the closing of the
  // websocket that follows ends them.
  while (true) {
    {
      std::lock_guard lock(mTaskMutex);
      // Tests mStopping and not mDisconnectFlag, which Disconnect sets before its request; leaving
      // on that flag would lose the reply it waits for.
      if (mStopping) break;
    }
    Message message;
    Error err = ws->ReadMessage(message, 0);
    if (IsSuccess(err)) {
      startHandler(std::move(message));
      continue;
    }
    // Must precede the lost connection check, or the deliberate closing of the websocket would be
    // taken for a drop and start a reconnect.
    if (mDisconnectFlag) break;
    if (ConnectionLost(err) && !reconnect()) break;
    // Any other failure (a message that does not parse): read on.
  }
  Log("Closed remote supervisor handler for {}", robotName());
}

bool RobotRemote::reconnect() {
  auto* ws = socket();
  while (!mDisconnectFlag) {
    // Waits before the first attempt as well: with the default interval, a dropped connection is
    // dialled again after 5 seconds and then at least 5 seconds apart.
    if (!pause(mTimings.reconnectInterval)) return false;
    Log("Attempting platform reconnect");
    // The connection id stays the one of the first login.
    CloudLogin login =
        DialAndLogin(*ws, mLoginDetails, mSupervisor->ConnectionID, [this] { return mDisconnectFlag.load(); });
    // Wiped before the outcome is examined, so every path below leaves without the user's password
    // in this copy.
    WipePassword(login.user);
    if (login.dialFailed) {
      Log("Failed to open supervisor channel to platform: {}", login.err->description());
      continue;
    }
    // Checked before the general error, so a login abandoned because of a disconnect is not
    // retried.
    if (login.stopped) return false;
    if (IsFailure(login.err)) {
      Log("Failed to login user");
      continue;
    }
    Log("Reconnected to platform");
    return true;
  }
  return false;
}

void RobotRemote::startHandler(Message message) {
  // Finished handlers are joined on each new message, which keeps the list from growing over a
  // long session.
  reapHandlers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mTaskMutex);
  // The message is dropped when stopping, since stopTasks may be about to join the last handlers.
  if (mStopping) return;
  mHandlers.push_back(Task{orvane_diode::StartTask("rr:handler", orvane_perf::LogLine,
                                                   [this, done, m = std::move(message)] {
                                                     // Marked done also when the handler throws.
                                                     orvane_diode::Guard("rr:handler", orvane_perf::LogLine,
                                                                         [&] { messageHandler(m); });
                                                     done->store(true);
                                                   }),
                           done});
}

void RobotRemote::reapHandlers(bool all) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mTaskMutex);
    for (auto it = mHandlers.begin(); it != mHandlers.end();) {
      if (all || it->done->load()) {
        // Taken before the splice, because afterwards `it` belongs to the other list and
        // incrementing it would walk that one.
        auto next = std::next(it);
        finished.splice(finished.end(), mHandlers, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Joined without the mutex, so a slow handler does not hold up other users of the task list.
  for (auto& task : finished) orvane_diode::JoinOrDetach(task.thread);
}

void RobotRemote::messageHandler(const Message& message) {
  const uint32_t action = message.action();
  if (auto text = orvane_msgs::SignalActionText(action)) Log("{}", *text);
  // The sender is checked before any payload is parsed or offered, so a foreign message can
  // neither complete a waiting call nor add a candidate.
  if (!fromBoundPeer(message)) {
    Log("Dropped action {} message from \"{}\": this session is bound to robot {}", action, message.senderid(),
        robotId());
    return;
  }
  ReplySlot* slot = nullptr;
  switch (action) {
    case SignalAction::RegisterUser:
      slot = &mRegisterUserChannel;
      break;
    case SignalAction::Connect:
      slot = &mConnectUserChannel;
      break;
    case SignalAction::Disconnect:
      slot = &mDisconnectUserChannel;
      break;
    case SignalAction::ICECandidate: {
      qox::data::StringSample candidate;
      if (!candidate.ParseFromString(message.data())) {
        Log("Error unmarshaling candidate into string: {}", "proto: cannot parse invalid wire-format data");
        return;
      }
      mModalityManager->AddConnectionCandidate(candidate.data());
      return;
    }
    default:
      return;
  }
  // Matched by action alone; a reply no call waits for is dropped.
  if (!slot->Offer(message)) Log("No call waits for the action {} reply; dropped", action);
}

// With robot "r1" bound, a connect reply from "r2" or from an empty sender is refused, while a
// disconnect reply passes from "r1" or from an empty sender.
bool RobotRemote::fromBoundPeer(const Message& message) {
  switch (message.action()) {
    case SignalAction::Connect:
    case SignalAction::ICECandidate:
      // The connect reply carries the robot's answer and candidates reach the
      // peer connection: only this session's robot may send them.
      return message.senderid() == robotId();
    case SignalAction::Disconnect:
      // The cloud itself (no sender) confirms a disconnect too.
      return message.senderid().empty() || message.senderid() == robotId();
    default:
      return true;
  }
}

void RobotRemote::handleICECandidates() {
  Log("Starting ice candidate handler for {}", robotName());
  auto* ws = socket();
  while (true) {
    auto line = mModalityManager->CandidatesOutChannel().Pop();
    // The flag is tested after the Pop, so the wake-up entry and any candidates still queued at a
    // disconnect are discarded, not sent.
    if (!line || mDisconnectFlag) break;
    qox::data::StringSample candidate;
    candidate.set_data(*line);
    std::string bytes;
    if (!candidate.SerializeToString(&bytes)) {
      Log("Error marshaling candidate: {}", "proto: cannot serialize the candidate");
      bytes.clear();
    }
    Message m = orvane_msgs::NewBytesMessage(userId(), robotId(), kUserClient, SignalAction::ICECandidate,
                                             std::move(bytes));
    orvane_msgs::CreateRequest(m);
    // No reply is awaited: the candidate only joins the websocket's outbox.
    if (Error err = ws->QueueMessage(m); IsFailure(err)) Log("Error sending candidate: {}", err->description());
  }
  Log("Closing ice candidate handler for {}", robotName());
}

// Accessors

std::string RobotRemote::GetID() { return userId(); }

std::shared_ptr<const qox::robot::Robot> RobotRemote::GetRobotDetails() {
  std::lock_guard lock(mDetailsMutex);
  // Returns the current record itself. It is const and replaced as a whole, so a caller can keep
  // reading it after SetRobotDetails has installed another.
  return mDetails;
}

orvane_transport::IChannel* RobotRemote::GetSupervisor() { return socket(); }

void RobotRemote::SetID(const std::string& id) {
  std::lock_guard lock(mDetailsMutex);
  Log("Changed ID from {} to {}", mUserID, id);
  mUserID = id;
}

void RobotRemote::SetRobotDetails(const qox::robot::Robot& details) {
  Log("Setting robot details as: {}", orvane_msgs::ToString(details));
  // The copy is made before taking the lock, which then covers just the pointer swap.
  auto record = std::make_shared<const qox::robot::Robot>(details);
  std::lock_guard lock(mDetailsMutex);
  mDetails = std::move(record);
}

// Nothing records or plays back samples.
void RobotRemote::PlaybackRecording(const std::string& /*recordingName*/) {}
void RobotRemote::RecordSample(const qox::data::MotorSample& /*sample*/) {}

}  // namespace orvane
