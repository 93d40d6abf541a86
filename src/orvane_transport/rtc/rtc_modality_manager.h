#pragma once
// The WebRTC peer connection between the library and one remote robot: one
// ordered, reliable data channel per modality plus "supervisor" (time sync),
// negotiated by offer, answer and trickled ICE candidates.
//
// The manager never touches the cloud: its offer, answer and candidates pass
// through three hand-over points that the session relays (OfferChannel,
// AnswerChannel, CandidatesOutChannel; remote candidates come back through
// AddConnectionCandidate). Received messages go to the delivery function given
// at set-up, on the delivery worker of their channel.
//
// Two roles: the user role (client type 2, this library) makes the offer and
// creates every data channel; the robot role (client type 1) answers and
// accepts the channels the peer creates.
//
// Threads. Session threads call the operations; the signalling task runs the
// offer/answer exchange; the stack's "webrtc:pc" thread only queues candidates
// and channel events; "rtc:events" applies connection-state changes; one
// worker per data channel delivers its messages; "supervisor" has a time-sync
// sender. Lock order: the manager's mutex and the candidate mutex are each
// taken alone and never held while calling the stack, joining a thread or
// calling out; a slot's send lock is taken with neither held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane_common/client_type.h"
#include "orvane_diode/queue.h"
#include "orvane_error/error.h"
#include "orvane_msgs/message.h"
#include "orvane_perf/ntp.h"
#include "orvane_transport/rtc/bitrate.h"
#include "orvane_transport/rtc/data_channel.h"
#include "orvane_transport/rtc/rtc_modality_channel.h"
#include "orvane_transport/rtc/rtc_peer.h"
#include "orvane_transport/rtc/rtc_session_description.h"

namespace orvane_transport {

// Capacities of the hand-over queues.
inline constexpr std::size_t kOfferQueueCapacity = 10;
// Soft: the stack's thread never waits on it, it appends beyond (candidates
// are a handful per local address).
inline constexpr std::size_t kCandidateQueueCapacity = 30;

struct RTCOptions {
  // User role: how long the signalling task waits for the answer.
  std::chrono::milliseconds answerTimeout{10000};
  // Robot role: polls for the peer's end-of-candidates marker before the
  // answer is applied locally (30 x 100 ms).
  int candidatePolls = 30;
  std::chrono::milliseconds candidatePollInterval{100};
  ModalityChannelOptions channel;
  // Local ICE addresses; unset: the setting iceLocalAddresses.
  std::optional<std::vector<std::string>> iceLocalAddresses;
};

class RTCModalityManager : public std::enable_shared_from_this<RTCModalityManager> {
 public:
  // The end-of-candidates marker, in both directions.
  static constexpr const char* kCandidatesTerminateMessage = "Candidates Done";

  static std::shared_ptr<RTCModalityManager> New(RTCOptions options = {});
  // Closes the manager if its owner did not.
  ~RTCModalityManager();
  RTCModalityManager(const RTCModalityManager&) = delete;
  RTCModalityManager& operator=(const RTCModalityManager&) = delete;

  // Builds the peer connection with one slot per modality (the robot's inputs
  // and outputs and "supervisor", each once, sorted by byte value). Failures:
  // 15 (ICE list), 25 (peer connection), 35/37 (slots).
  orvane_error::Error SetupManager(orvane_common::ClientTypeEnum clientType, const std::vector<std::string>& robotInputs,
                                   const std::vector<std::string>& robotOutputs,
                                   std::shared_ptr<orvane_perf::NTP> ntp, const std::string& iceServers,
                                   DeliverFunction deliver);
  // Starts the role's signalling task. The user role first creates the
  // "supervisor" channel, so the offer carries the data-channel section. When
  // the user-role task fails before posting its offer, it closes
  // OfferChannel, so a session waiting there is woken.
  orvane_error::Error StartManager();
  // User role: creates the modality's data channel. `reliability` is not
  // used: every channel is ordered and reliable.
  orvane_error::Error OpenModality(const std::string& name, const std::string& reliability);
  // Sends one message on the modality's channel; writes its frame number into
  // it. 32 "Channel %s not open" unless CheckOpen says open.
  orvane_error::Error SetModality(const std::string& name, orvane_msgs::Message& message);
  // Whether the modality can carry data now; a negative slot is looked up by name.
  std::pair<bool, orvane_error::Error> CheckOpen(const std::string& name, int slot);
  // Forgets the modality's slot: its sends answer 32 from now on and it cannot
  // be opened again. The data channel stays open and what still arrives on it
  // is delivered until CloseManager.
  orvane_error::Error CloseModality(const std::string& name);
  // Closes every slot and the peer connection (telling the peer: its data
  // channels close on its side, then the connection's transport ends, see
  // RtcPeer::Close), stops and joins every task,
  // and closes the three hand-over points (pushes are dropped, waiters woken).
  // Runs once: a caller that comes while another thread closes waits until
  // that close has finished and gets its result. A delivery function may
  // call it; nothing is delivered after it (the calling delivery's channel
  // worker, which the close ends, does not wait for another thread's close).
  orvane_error::Error CloseManager();
  // One remote candidate line, or the peer's end marker. Always success.
  orvane_error::Error AddConnectionCandidate(const std::string& line);

  orvane_diode::Queue<SessionDescription>& OfferChannel() { return mOfferChannel; }
  orvane_diode::Handover<SessionDescription>& AnswerChannel() { return mAnswerChannel; }
  orvane_diode::Queue<std::string>& CandidatesOutChannel() { return mCandidatesOutChannel; }

  // State, for the session and tests.
  orvane_common::ClientTypeEnum ClientType() const { return mClientType; }
  const std::vector<std::string>& AllModalities() const { return mAllModalities; }
  const std::vector<std::string>& OutputModalities() const { return mOutputModalities; }
  std::optional<int> SlotOf(const std::string& name) const;
  // Channels[slot]: opened with OpenModality and not closed since.
  bool ChannelOpened(const std::string& name) const;
  // DataChannelsReady[slot]: the slot's data channel has opened (robot role: arrived).
  bool DataChannelReady(const std::string& name) const;
  bool Connected() const { return mConnected.load(); }
  bool SignalComplete() const { return mSignalComplete.load(); }
  bool AllCandidatesReceived() const { return mAllCandidatesReceived.load(); }
  std::shared_ptr<BandwidthController> BWControl() const;
  // The data channel bound to the modality's slot, or none: for tests and
  // benchmarks that measure the stack without the framing.
  std::shared_ptr<RtcDataChannel> DataChannelOf(const std::string& name) const;
  // The modality's slot while it is in use, or none.
  std::shared_ptr<ModalityChannel> SlotChannel(const std::string& name) const;

 private:
  explicit RTCModalityManager(RTCOptions options);

  orvane_error::Error SetupChannel(const std::string& name, DeliverFunction deliver);
  orvane_error::Error OpenChannel(const std::string& name);
  orvane_error::Error CreateChannel(const std::string& name);
  // A slot's data channel opened, or (robot role) a channel arrived.
  void DataChannelHandler(ModalityChannel& slot);
  RtcDataChannel::Handlers BindArrivedChannel(const std::shared_ptr<RtcDataChannel>& channel);
  void SignalUser();
  void SignalRobot();
  void ProcessPendingCandidates();
  void HandleCandidateEvent(const std::string& line);
  void OnLocalCandidate(std::string line);
  void OnRemoteChannel(std::shared_ptr<RtcDataChannel> channel);
  void ConnectionStateChanged(PeerConnectionState state);
  std::shared_ptr<RtcPeer> Peer() const;
  // Whether the caller is one of the threads a close joins (the signalling
  // task, the peer's event thread, a data channel's worker).
  bool OnOwnThreadLocked() const;
  orvane_error::Error CloseOnce();
  bool SetRemoteDescription(const SessionDescription& description);

  const RTCOptions mOptions;

  // Fixed by SetupManager before any other thread exists.
  orvane_common::ClientTypeEnum mClientType = 0;
  std::vector<std::string> mAllModalities;
  std::vector<std::string> mOutputModalities;
  std::map<std::string, int> mModToIdxMap;
  std::unique_ptr<std::atomic<bool>[]> mChannels;
  std::unique_ptr<std::atomic<bool>[]> mDataChannelsReady;
  std::shared_ptr<orvane_perf::NTP> mNtp;
  std::shared_ptr<BandwidthController> mBWControl;

  mutable std::mutex mMutex;  // the slots, retired slots, stray channels, the peer, the signalling thread
  std::vector<std::shared_ptr<ModalityChannel>> mRTCChannels;  // RTCChannels: one per slot, or empty
  std::vector<std::shared_ptr<ModalityChannel>> mRetired;      // forgotten by CloseModality, stopped at close
  std::vector<std::shared_ptr<RtcDataChannel>> mLinks;  // every data channel made or received, stopped at close
  std::shared_ptr<RtcPeer> mPeer;
  std::thread mSignalThread;
  std::condition_variable mStop;  // wakes the signalling task's waits at close (with mMutex)
  bool mSetUp = false;
  bool mClosed = false;  // no new channels or tasks
  // CloseManager: begun (by one caller), and finished with mCloseResult.
  bool mCloseStarted = false;
  bool mCloseDone = false;
  orvane_error::Error mCloseResult;
  std::condition_variable mCloseFinished;
  std::thread::id mSignalThreadId;  // kept after the join
  // User role: "supervisor" has opened, so the SCTP association is up; until
  // then the channels asked for wait in mDeferredChannels.
  bool mAssociationUp = false;
  std::vector<std::string> mDeferredChannels;

  std::atomic<bool> mConnected{false};
  std::atomic<bool> mSignalComplete{false};
  std::atomic<bool> mAllCandidatesReceived{false};

  // Makes the test for a remote description and the hold-back or push of a
  // local candidate one step against ProcessPendingCandidates.
  std::mutex mCandidatesMux;
  bool mRemoteDescriptionSet = false;
  std::vector<std::string> mPendingCandidates;

  orvane_diode::Queue<SessionDescription> mOfferChannel{kOfferQueueCapacity};
  orvane_diode::Handover<SessionDescription> mAnswerChannel;
  orvane_diode::Queue<std::string> mCandidatesOutChannel{kCandidateQueueCapacity};
};

}  // namespace orvane_transport
