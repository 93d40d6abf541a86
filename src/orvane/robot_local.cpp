#include "orvane/robot_local.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "orvane_msgs/message.h"
#include "orvane_msgs/records.h"
#include "orvane_msgs/sample_message.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "qox_data_common.pb.h"

namespace orvane {

using orvane_error::Code;
using orvane_error::IsFailure;
using orvane_error::SuccessError;
using orvane_error::WrapCustom;
using orvane_perf::Log;
using orvane_transport::kNotConnectedText;

namespace {

constexpr char kFromRobotToUser[] = "From robot to user";

bool Contains(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> ToVector(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

// A numeric IPv4 address in dotted-quad form or an IPv6 address, nothing that
// a resolver would have to look up (names, and the short numeric forms such
// as "127.1" that getaddrinfo also accepts).
bool IsIpLiteral(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1 || inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

}  // namespace

RobotLocal::~RobotLocal() {
  // The manager and the transport close themselves when they die; this only
  // fixes the order: modality loops first, then the supervisor.
  mModalityManager.reset();
  mSupervisor.reset();
}

std::string RobotLocal::userID() {
  std::lock_guard lock(mMutex);
  return mUserID;
}

std::string RobotLocal::robotID() {
  std::lock_guard lock(mMutex);
  return mDetails->robot_id();
}

Error RobotLocal::Setup(const qox::sdk::ModuleConfig&, const std::string& robotId, const qox::robot::Robot& details,
                        const qox::sdk::UserDetails&, std::shared_ptr<orvane_transport::WSInfo>,
                        const qox::sdk::LoginProto&) {
  auto workspaces = std::make_shared<ReceivedWorkspaces>();
  // No bandwidth controller: image streams keep their first bitrate.
  mEncoder = std::make_unique<DataEncoder>(workspaces);
  mDecoder = std::make_unique<DataDecoder>(workspaces);
  mTextures = TextureSlots{};

  SetID(robotId);
  SetRobotDetails(details);

  Log("Setting up Local Supervisor");
  // Addresses come from the hub, discovery, the same-machine endpoint or the
  // cloud: a host name would go through DNS, which the dial limit does not
  // bound, and an empty one would dial this machine.
  const std::string& address = details.robot_state().ip();
  if (!IsIpLiteral(address)) {
    const std::string text = fmt::format("Robot {} ({}) has no usable address: \"{}\" is not an IP address",
                                         details.name(), details.robot_id(), address);
    Log("{}", text);
    return WrapCustom(Code::ListenFailed, text);
  }
  auto supervisor = std::make_unique<orvane_transport::LocalTransport>(std::string(orvane_transport::kConnModeDial),
                                                                       std::string(orvane_transport::kReliable));
  if (Error err = supervisor->OpenChannel(kLocalSupervisorPort, details.robot_state().ip()); IsFailure(err))
    return err;

  mNtp.Init(details.name());
  Log("Local Supervisor setup complete");
  Log("Setting up Local Modality Manager");
  auto manager = std::make_unique<orvane_transport::LocalModalityManager>();
  if (Error err = manager->SetupManager(orvane_common::ClientTypeUser,
                                        ToVector(details.robot_config().input_modalities()),
                                        ToVector(details.robot_config().output_modalities()), &mNtp);
      IsFailure(err)) {
    supervisor->CloseChannel();
    return err;
  }
  mSupervisor = std::move(supervisor);
  mModalityManager = std::move(manager);
  Log("Local Modality Manager setup complete");
  {
    std::lock_guard lock(mTrackerMutex);
    mPerfTrackers.clear();
  }
  mSetUp.store(true);
  return SuccessError();
}

Error RobotLocal::Connect() { return SuccessError(); }

Error RobotLocal::Disconnect() {
  Log("Disconnecting robot {}", robotID());
  // Waits for an open in progress, so none can add a modality after the close.
  std::lock_guard open(mOpenModalityLock);
  mDisconnected.store(true);
  if (!mSetUp.load()) return SuccessError();
  if (IsFailure(mModalityManager->CloseManager())) Log("Error closing ModalityManager. Proceeding anyway");
  if (IsFailure(mSupervisor->CloseChannel())) Log("Error closing Supervisor. Proceeding anyway");
  {
    std::lock_guard lock(mPendingMutex);
    mPendingFailures.clear();
  }
  return SuccessError();
}

Error RobotLocal::OpenModality(const qox::sdk::OpenModalityProto& request, const std::string&) {
  std::lock_guard open(mOpenModalityLock);
  const std::string& name = request.modalityname();
  const std::string robotId = robotID();
  Log("Opening {} modality for robot {}", request.ShortDebugString(), robotId);
  if (!mSetUp.load() || mDisconnected.load()) return WrapCustom(Code::NotConnected, kNotConnectedText);
  if (auto [up, held] = mModalityManager->CheckOpen(name); !IsFailure(held)) {  // the manager holds it
    if (up) {
      Log("{} modality already open", request.ShortDebugString());
      return SuccessError();
    }
    // Its connection has ended: ask the robot again rather than keep a dead one.
    mModalityManager->CloseModality(name);
  }

  std::string serialized;
  if (!request.SerializeToString(&serialized))
    return WrapCustom(Code::SerializeFailed, fmt::format("cannot serialize {}", request.GetTypeName()));
  qox::structs::DataMessage sample;
  sample.set_data_type(qox::structs::DataMessage::STRING);
  sample.set_data(std::move(serialized));
  sample.set_timestamp(orvane_perf::GetTimestamp());
  // The robot knows this session by its own id: sender and receiver alike.
  auto [message, err] = orvane_msgs::NewMessage(userID(), robotId, orvane_common::ClientTypeUser,
                                                orvane_msgs::SignalAction::OpenModality, sample);
  if (!message) return err;
  orvane_msgs::CreateRequest(*message);

  if (Error sent = mSupervisor->SendMessage(*message); IsFailure(sent)) return sent;
  orvane_msgs::Message reply;
  if (Error read = mSupervisor->ReadMessage(reply, kOpenModalityReplySeconds); IsFailure(read)) return read;

  orvane_msgs::SampleMessage answer;
  if (Error decoded = answer.FromOrvaneMessage(reply); IsFailure(decoded)) return decoded;
  const auto* ports = dynamic_cast<const qox::data::Int64Array*>(answer.mData.get());
  if (ports == nullptr || ports->data_size() < 1)
    return WrapCustom(Code::AnswerUnreadable,
                      fmt::format("Robot {} answered the request to open {} without a port", robotId, name));
  // A value outside the port range would dial some other port once cut to 16 bits.
  const int64_t port = ports->data(0);
  if (port < 1 || port > 65535)
    return WrapCustom(Code::AnswerUnreadable, fmt::format("Robot {} answered the request to open {} with port {}, "
                                                          "outside 1-65535",
                                                          robotId, name, port));

  std::shared_ptr<const qox::robot::Robot> details = GetRobotDetails();
  Error opened = mModalityManager->OpenModality(name, std::string(orvane_transport::kReliable),
                                               static_cast<uint16_t>(port), details->robot_state().ip());
  if (IsFailure(opened)) return opened;
  {
    std::lock_guard lock(mPendingMutex);
    mPendingFailures.erase(name);  // a failure of an earlier connection is not this one's
  }
  if (Contains(details->robot_config().output_modalities(), name)) {
    auto tracker = std::make_shared<orvane_perf::FpsLagTracker>();
    tracker->Initialise(details->name(), name, kFromRobotToUser, nullptr);
    std::lock_guard lock(mTrackerMutex);
    mPerfTrackers[name] = std::move(tracker);
  }
  return opened;
}

Error RobotLocal::SetModality(const std::string& name, qox::structs::DataMessage sample, int64_t hostTimestamp,
                              bool) {
  if (!mSetUp.load()) return orvane_error::ChannelNotOpen(name);
  if (Error err = mEncoder->Encode(sample, name); IsFailure(err)) return err;
  sample.set_timestamp(mNtp.Compensate(hostTimestamp));
  auto [message, err] = orvane_msgs::NewMessage(userID(), robotID(), orvane_common::ClientTypeUser,
                                                orvane_msgs::SignalAction::SetModality, sample);
  if (!message) return err;
  return mModalityManager->SetModality(name, std::move(*message));
}

std::pair<DataMessagePtr, Error> RobotLocal::GetModality(const std::string& name, int64_t attempts) {
  if (!mSetUp.load()) return {nullptr, orvane_error::ChannelNotOpen(name)};
  const int tries = static_cast<int>(std::clamp<int64_t>(attempts, -1, 1 << 20));
  return toSample(name, mModalityManager->GetModality(name, tries));
}

std::optional<std::pair<DataMessagePtr, Error>> RobotLocal::WaitModality(const std::string& name,
                                                                         std::chrono::milliseconds timeout) {
  if (!mSetUp.load()) return std::pair<DataMessagePtr, Error>{nullptr, orvane_error::ChannelNotOpen(name)};
  return toSample(name, mModalityManager->GetModalityUntil(name, std::chrono::steady_clock::now() + timeout));
}

std::pair<DataMessagePtr, Error> RobotLocal::toSample(const std::string& name, orvane_transport::ModalityRead read) {
  auto& [message, err] = read;
  if (!message) {
    // Nothing waiting: a failure that came with the last message is due now.
    if (Error pending = takePendingFailure(name)) return {nullptr, pending};
    return {nullptr, err};
  }
  if (IsFailure(err)) {
    // The read failed after this message arrived: deliver the message now and
    // the failure with the next call, so neither is lost.
    std::lock_guard lock(mPendingMutex);
    mPendingFailures.try_emplace(name, err);
  }
  auto sample = std::make_shared<qox::structs::DataMessage>();
  if (!sample->ParseFromString(message->data()))
    return {nullptr, WrapCustom(Code::ParseFailed,
                                fmt::format("cannot parse {}: invalid wire-format data", sample->GetTypeName()))};
  return {std::move(sample), nullptr};
}

Error RobotLocal::takePendingFailure(const std::string& name) {
  std::lock_guard lock(mPendingMutex);
  auto it = mPendingFailures.find(name);
  if (it == mPendingFailures.end()) return nullptr;
  Error e = std::move(it->second);
  mPendingFailures.erase(it);
  return e;
}

Error RobotLocal::CloseModality(const std::string& name) {
  if (!mSetUp.load()) return orvane_error::ChannelNotOpen(name);
  auto [open, err] = mModalityManager->CheckOpen(name);
  if (IsFailure(err)) return err;
  if (!open) {
    // Held, but the robot ended the connection or it broke: answer nothing,
    // yet release its loops and socket so a later open starts afresh.
    mModalityManager->CloseModality(name);
    std::lock_guard lock(mPendingMutex);
    mPendingFailures.erase(name);
    return nullptr;
  }
  Log("Closing {} modality for robot {}", name, robotID());
  Error closed = mModalityManager->CloseModality(name);
  {
    std::lock_guard lock(mPendingMutex);
    mPendingFailures.erase(name);
  }
  return closed;
}

bool RobotLocal::CheckModalityOpen(const std::string& name) {
  return mSetUp.load() && mModalityManager->CheckOpen(name).first;
}

std::vector<std::string> RobotLocal::GetOpenModalities() { return {}; }

std::string RobotLocal::GetID() { return userID(); }

std::shared_ptr<const qox::robot::Robot> RobotLocal::GetRobotDetails() {
  std::lock_guard lock(mMutex);
  return mDetails;
}

orvane_transport::IChannel* RobotLocal::GetSupervisor() { return mSupervisor.get(); }

void RobotLocal::SetID(const std::string& id) {
  std::string old;
  {
    std::lock_guard lock(mMutex);
    old = std::exchange(mUserID, id);
  }
  Log("Changed ID from {} to {}", old, id);
}

void RobotLocal::SetRobotDetails(const qox::robot::Robot& details) {
  Log("Setting robot details as: {}", orvane_msgs::ToString(details));
  auto copy = std::make_shared<const qox::robot::Robot>(details);
  std::lock_guard lock(mMutex);
  mDetails = std::move(copy);
}

Error RobotLocal::SetTexturePtr(int, std::span<uint8_t>, int) { return SuccessError(); }

bool RobotLocal::ReceiveEnded(const std::string& name) {
  return mSetUp.load() && mModalityManager->ReceiveEnded(name);
}

std::vector<std::string> RobotLocal::TrackedModalities() {
  std::lock_guard lock(mTrackerMutex);
  std::vector<std::string> names;
  for (const auto& [name, tracker] : mPerfTrackers) names.push_back(name);
  return names;
}

}  // namespace orvane
