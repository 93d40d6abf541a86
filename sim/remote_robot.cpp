/*
 * Plays the robot end of a cloud-signalled WebRTC link. Run loads the settings, dials, registers,
 * then reads signalling messages one by one and turns them into calls on at most one current
 * Session. A Session hands the user's offer to its modality manager, and its threads carry the
 * answer and local candidates back over the shared websocket, while samples travel through the
 * manager's data channels. Session threads borrow the options, behaviour and websocket held in
 * Impl, so each session must be stopped, and its threads joined, before these go away.
 */
#include "remote_robot.h"

#include <pthread.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "orvane/sample_converter.h"
#include "orvane_msgs/message.h"
#include "orvane_perf/ntp.h"
#include "orvane_perf/timestamp.h"
#include "orvane_settings/settings.h"
#include "orvane_transport/rtc/rtc_modality_manager.h"
#include "orvane_transport/cloud/websocket_transport.h"
#include "qox_client_sdk.pb.h"

namespace qox_sim {
namespace {

using orvane_msgs::Message;
using orvane_transport::RTCModalityManager;

constexpr orvane_common::ClientTypeEnum kRobotClient = 1;
// Signalling actions of the cloud path.
constexpr uint32_t kRegisterAction = 1;
// Used in both directions: the user's offer arrives with it and the answer leaves with it.
constexpr uint32_t kConnectAction = 9;
constexpr uint32_t kOpenModalityAction = 10;
// Stamped on the samples sent through the manager; Run has no case for it.
constexpr uint32_t kSampleAction = 11;
constexpr uint32_t kDisconnectAction = 14;
constexpr uint32_t kCandidateAction = 20;
// The user trickles its candidates only after our answer, so the manager
// keeps polling for them for a while.
constexpr int kCandidatePolls = 200;
// The cloud answers the registration at once; a loaded machine may be slow.
constexpr std::chrono::seconds kRegisterWait{20};

// One WebRTC session with a user, from its offer to its disconnect.
class Session {
 public:
  Session(const RemoteRobotOptions& options, RemoteRobotBehaviour& behaviour,
          orvane_transport::WebsocketTransport& ws, std::string userId)
      : mOptions(options), mBehaviour(behaviour), mWs(ws), mUserId(std::move(userId)) {}
  ~Session() { Stop(); }

  // Returns false on a failed setup or an unreadable offer. The caller must then destroy the
  // session, because in the second case the threads already run and are joined only by Stop.
  bool Start(const std::string& offerJson) {
    orvane_transport::RTCOptions rtc;
    rtc.candidatePolls = kCandidatePolls;
    mManager = RTCModalityManager::New(rtc);
    auto ntp = std::make_shared<orvane_perf::NTP>();
    ntp->Init(mUserId);
    auto err = mManager->SetupManager(kRobotClient, mOptions.inputs, mOptions.outputs, ntp, "[]",
                                      [this](const std::string& label, const Message& m) { Deliver(label, m); });
    if (orvane_error::IsFailure(err)) {
      std::cerr << "remote robot: setup failed: " << orvane_error::ToString(err) << std::endl;
      return false;
    }
    // These threads use mManager without a check, so they start only after setup has succeeded.
    // The two relays then wait on their channels until the offer pushed below produces something.
    mThreads.emplace_back([this] { RelayAnswer(); });
    mThreads.emplace_back([this] { RelayCandidates(); });
    mThreads.emplace_back([this] { SendSamples(); });
    mManager->StartManager();
    std::string why;
    auto offer = orvane_transport::SessionDescriptionFromJson(offerJson, why);
    if (!offer) {
      std::cerr << "remote robot: bad offer: " << why << std::endl;
      return false;
    }
    mManager->OfferChannel().Push(std::move(*offer));
    return true;
  }

  // Needs a session whose Start succeeded, since mManager is null before that; Run drops a session
  // whose Start fails.
  void AddCandidate(const std::string& line) { mManager->AddConnectionCandidate(line); }

  // Closing the manager wakes the answer and candidate relays.
  void Stop() {
    // The flag goes first so that the sender leaves its loop at the next check; it may still
    // finish a sleep and a round, so the join can take about a period or more. A second call, as
    // from the destructor after an explicit Stop, finds no threads left to join.
    mStop = true;
    if (mManager) mManager->CloseManager();
    for (auto& t : mThreads)
      if (t.joinable()) t.join();
    mThreads.clear();
  }

 private:
  Message Envelope(uint32_t action, std::string data) {
    Message m;
    m.set_senderid(mOptions.robotId);
    m.set_receiverid(mUserId);
    m.set_clienttype(kRobotClient);
    m.set_action(action);
    m.set_data(std::move(data));
    return m;
  }

  void RelayAnswer() {
    auto answer = mManager->AnswerChannel().Take();
    // Empty when the manager closed before an answer existed; nothing is sent then.
    if (!answer) return;
    Message reply = Envelope(kConnectAction, orvane_transport::SessionDescriptionToJson(*answer));
    reply.set_actionstate(1);
    reply.set_success(true);
    mWs.SendMessage(reply);
  }

  void RelayCandidates() {
    while (auto line = mManager->CandidatesOutChannel().Pop()) {
      // Candidates are wrapped in a StringSample, the same form Run unpacks for those coming from
      // the user.
      qox::data::StringSample s;
      s.set_data(*line);
      mWs.SendMessage(Envelope(kCandidateAction, s.SerializeAsString()));
    }
  }

  // Runs on the WebRTC stack's delivery thread; nothing may escape it.
  void Deliver(const std::string& label, const Message& m) {
    try {
      qox::structs::DataMessage sample;
      if (sample.ParseFromString(m.data())) mBehaviour.Received(label, sample);
    } catch (const std::exception& e) {
      std::cerr << "remote robot: delivery on " << label << ": " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "remote robot: delivery on " << label << " failed" << std::endl;
    }
  }

  // Goes out by label through the manager, not the websocket. False means the message could not be
  // built or the manager did not take it, and the sample is not counted as sent.
  bool Send(const std::string& label, qox::structs::DataMessage& sample) {
    auto [message, err] = orvane_msgs::NewMessage(mOptions.robotId, mUserId, kRobotClient, kSampleAction, sample);
    if (!message) return false;
    return orvane_error::IsSuccess(mManager->SetModality(label, *message));
  }

  void SendSamples() {
    pthread_setname_np(pthread_self(), "robot:send");
    try {
      // Lives as long as this thread, so coding state carries over from round to round but starts
      // afresh with each session.
      orvane::DataEncoder encoder(std::make_shared<orvane::ReceivedWorkspaces>());
      // `made` numbers the MakeSample calls, `sent` the successful sends. If MakeSample declines
      // index 0 and the samples for 1 and 2 go out, `made` is 3 and Sent has reported 1, then 2.
      std::map<std::string, uint64_t> made, sent;
      // Labels already reported, so each is announced at most once as opened and once as closed
      // per session, even if its channel opens again.
      std::set<std::string> opened, closed;
      // Rounds keep their beat (sound must arrive as fast as it plays); a
      // round that falls due while the last one still runs is skipped.
      auto next = std::chrono::steady_clock::now();
      while (!mStop) {
        next += mOptions.period;
        const auto now = std::chrono::steady_clock::now();
        // With a 40 ms period, a round due at 1000 that ends at 1090 leaves `next` at 1040,
        // already past, so it moves to 1130. Had it ended at 1030, `next` would stay 1040 and the
        // beat would hold.
        if (next < now) next = now + mOptions.period;
        std::this_thread::sleep_until(next);
        for (const auto& label : mManager->AllModalities()) {
          auto channel = mManager->DataChannelOf(label);
          if (!channel) continue;
          const auto state = channel->ReadyState();
          if (state == orvane_transport::DataChannelState::Open) {
            if (opened.insert(label).second) mBehaviour.ChannelOpened(label);
          } else if (state == orvane_transport::DataChannelState::Closed && opened.count(label) > 0 &&
                     closed.insert(label).second) {
            mBehaviour.ChannelClosed(label);
          }
        }
        for (const auto& label : mOptions.outputs) {
          if (!mManager->CheckOpen(label, -1).first) continue;
          qox::structs::DataMessage sample;
          sample.set_timestamp(orvane_perf::GetTimestamp());
          if (!mBehaviour.MakeSample(label, made[label]++, sample)) continue;
          // Only images pass through the encoder. A failed encoding drops this round's sample,
          // though its index is already used up.
          if (sample.data_type() == qox::structs::DataMessage::IMAGE &&
              orvane_error::IsFailure(encoder.Encode(sample)))
            continue;
          if (Send(label, sample)) mBehaviour.Sent(label, ++sent[label]);
        }
      }
    } catch (const std::exception& e) {
      std::cerr << "remote robot: sending ended: " << e.what() << std::endl;
    }
  }

  const RemoteRobotOptions& mOptions;
  RemoteRobotBehaviour& mBehaviour;
  orvane_transport::WebsocketTransport& mWs;
  const std::string mUserId;
  std::shared_ptr<RTCModalityManager> mManager;
  std::atomic<bool> mStop{false};
  std::vector<std::thread> mThreads;
};

}  // namespace

// The websocket lives here rather than in Run so that Stop can close it from another thread. The
// behaviour is held by reference and must outlive the robot.
struct RemoteRobot::Impl {
  Impl(RemoteRobotOptions o, RemoteRobotBehaviour& b) : options(std::move(o)), behaviour(b) {}
  RemoteRobotOptions options;
  RemoteRobotBehaviour& behaviour;
  orvane_transport::WebsocketTransport ws;
  std::atomic<bool> stopped{false};
};

RemoteRobot::RemoteRobot(RemoteRobotOptions options, RemoteRobotBehaviour& behaviour)
    : mImpl(std::make_unique<Impl>(std::move(options), behaviour)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
RemoteRobot::~RemoteRobot() = default;

void RemoteRobot::Stop() {
  // Set before closing: once the close ends Run's read loop, Run must already see the flag, or
  // with outliveCloud it would report a lost cloud.
  mImpl->stopped = true;
  mImpl->ws.CloseChannel();
}

int RemoteRobot::Run() {
  const RemoteRobotOptions& options = mImpl->options;
  RemoteRobotBehaviour& behaviour = mImpl->behaviour;
  orvane_transport::WebsocketTransport& ws = mImpl->ws;
  orvane_settings::Settings settings;
  if (auto err = orvane_settings::Load(settings); orvane_error::IsFailure(err)) {
    std::cerr << "remote robot: settings: " << orvane_error::ToString(err) << std::endl;
    return 2;
  }
  if (auto err = ws.OpenChannel(settings.cloudPort, settings.cloudAddress); orvane_error::IsFailure(err)) {
    std::cerr << "remote robot: dial: " << orvane_error::ToString(err) << std::endl;
    return 2;
  }
  // A Stop during the dial found nothing to close.
  if (mImpl->stopped) {
    ws.CloseChannel();
    return 0;
  }
  Message hello;
  hello.set_senderid(options.robotId);
  hello.set_clienttype(kRobotClient);
  hello.set_action(kRegisterAction);
  Message reply;
  if (orvane_error::IsFailure(ws.SendMessage(hello)) ||
      orvane_error::IsFailure(ws.ReadMessageFor(reply, kRegisterWait)) || !reply.success()) {
    std::cerr << "remote robot: not registered" << std::endl;
    return 2;
  }
  std::cout << "READY " << options.robotId << std::endl;

  std::unique_ptr<Session> session;
  for (;;) {
    Message m;
    // No limit: a timed-out read would end reading on this connection.
    if (orvane_error::IsFailure(ws.ReadMessage(m, 0))) break;
    // Reported before the action is handled, so a new offer is signalled while the previous
    // session may still be running.
    behaviour.Signalled(m.action());
    switch (m.action()) {
      case kConnectAction:
        // A new offer replaces the current session. The old threads are joined before the new ones
        // start, so two send threads never call the behaviour at once.
        if (session) session->Stop();
        session = std::make_unique<Session>(options, behaviour, ws, m.senderid());
        if (!session->Start(m.data())) session.reset();
        break;
      case kCandidateAction: {
        qox::data::StringSample s;
        // A candidate that comes without a session, or does not parse, is dropped.
        if (session && s.ParseFromString(m.data())) session->AddCandidate(s.data());
        break;
      }
      case kOpenModalityAction: {
        qox::sdk::OpenModalityProto open;
        if (open.ParseFromString(m.data())) behaviour.OpenRequested(open.modalityname());
        break;
      }
      case kDisconnectAction:
        // Destroying the session joins its threads, so the next message is read only after they
        // have ended.
        session.reset();
        break;
      default:
        break;
    }
  }
  // Without a session there is nothing to keep alive, and Run ends at once. Otherwise the session
  // goes on without signalling until the stop flag is seen, checked every 50 ms.
  if (session && options.outliveCloud && !mImpl->stopped) {
    behaviour.CloudLost();
    while (!mImpl->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The session goes before the channel closes, as its relays write to that websocket.
  session.reset();
  ws.CloseChannel();
  return 0;
}

}  // namespace qox_sim
