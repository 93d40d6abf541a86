#pragma once
// The modalities of a robot on the local network: one TCP connection per open
// modality, with a send loop that writes what the host queues and a receive
// loop that keeps what arrives in a ten-slot ring until the host takes it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane_common/client_type.h"
#include "orvane_diode/diode.h"
#include "orvane_error/error.h"
#include "orvane_msgs/message.h"
#include "orvane_transport/local/local_transport.h"

namespace orvane_perf {
class NTP;
}

namespace orvane_transport {

// Both rings of a modality: the ten most recent messages are kept, the
// oldest dropped, so a slow side never stalls the other.
inline constexpr int kModalityRingSlots = 10;
// What one of the host's tries at an empty receive ring is worth: a get with
// n tries waits up to n times this for a message, and returns as soon as one
// arrives.
inline constexpr std::chrono::milliseconds kGetModalityPause{1};
// A get stays awake this long before it sleeps on the ring: about a round
// trip to a robot on the local network, so that a reply is taken without the
// wake-up of a sleeping thread, which costs about as much as the trip.
inline constexpr std::chrono::microseconds kGetModalityAwake{50};
// Bytes each of a modality's rings may hold. Ten slots of the largest message
// (64 MiB) would let one modality whose reader lags hold 640 MiB; this keeps
// at least the newest message of any size and about as much as the WebRTC
// receive path lets wait.
inline constexpr std::size_t kModalityRingBytes = std::size_t{64} << 20;

inline constexpr std::string_view kNoDataText = "Get modality no data";

// Result of a get: a message or none, and the failure of an earlier read.
using ModalityRead = std::pair<std::optional<Message>, Error>;

// One open modality. Made and opened by the manager; the host's threads call
// SetModality and GetModality at any time.
class Modality {
 public:
  explicit Modality(orvane_common::ClientTypeEnum clientType) : mClientType(clientType) {}
  // Closes the modality if it is still open: no loop outlives it.
  ~Modality();
  Modality(const Modality&) = delete;
  Modality& operator=(const Modality&) = delete;

  // Connects (dial for a user, listen for a robot) and starts both loops.
  Error OpenModality(const std::string& name, const std::string& reliability, uint16_t port, const std::string& host);
  // Queues the message for the send loop; answers the outcome of an earlier
  // send (none when there was none or it succeeded).
  Error SetModality(Message message);
  // tries < 0: waits for a message (or the end of the modality). Otherwise
  // waits up to `tries` times kGetModalityPause. Answers with the failure of
  // an earlier read, if any; when nothing came: the failure that ended the
  // receive loop, if the stream broke, else Code::NoData.
  ModalityRead GetModality(int tries);
  // As GetModality, waiting until `deadline` at most.
  ModalityRead GetModalityUntil(std::chrono::steady_clock::time_point deadline);
  // Stops both loops and closes the connection; answers the transport's close.
  Error CloseModality();

  // True while the connection is up: false once the peer ended it, either of
  // its streams broke, or it was closed here.
  bool Connected();
  // True once the receive loop has ended: the peer ended the connection, the
  // stream broke, or the modality was closed. Nothing more will arrive.
  bool ReceiveEnded() const { return mReceiveEnded.load(); }

  // Given to the modality's transport; set before OpenModality.
  std::chrono::milliseconds mMessageStallLimit = kLocalMessageStallLimit;

 private:
  void setLoop();  // runs on mSetTask
  void getLoop();  // runs on mGetTask
  // Writes the message on the host's thread, which saves the send loop's
  // wake-up, and never waits for room, so the host is answered at once even
  // when the peer does not read. None when it must be queued instead.
  std::optional<Error> sendNow(const Message& message);
  // Stores a send's outcome for a later set; true when it cut the stream.
  bool sendDone(Error e);
  // No message came: the failure that ended the receive loop, or Code::NoData.
  ModalityRead nothingCame();
  // The failure of an earlier read, taken once.
  Error takeReadFailure();

  const orvane_common::ClientTypeEnum mClientType;
  std::string mModalityName;
  std::unique_ptr<LocalTransport> mChannel;
  std::shared_ptr<orvane_diode::MessageDiode> mReceived;  // receive loop -> host
  std::shared_ptr<orvane_diode::MessageDiode> mToSend;  // host -> send loop

  // Held by whoever writes on the connection: the send loop while it takes a
  // message from mToSend and writes it, or a host thread that writes at
  // once because nothing is queued. Taken before mSendErrorMtx.
  std::mutex mSendMtx;
  std::mutex mSendErrorMtx;
  Error mSendError;
  // The failure that cut the outgoing stream; answered by every later set.
  Error mSendBroken;
  std::mutex mReadErrorMtx;
  Error mReadError;
  // The failure that ended the receive loop, unless that was the peer's
  // clean end of the stream or our close; answered by every get that finds
  // nothing. Written before mReceiveEnded is set.
  Error mReceiveBroken;
  std::atomic<bool> mPeerEnded{false};  // the peer's end, or a broken stream
  std::atomic<bool> mDropLogged{false};

  std::atomic<bool> mSendLoopStarted{false};  // its start is logged; host threads may write
  std::atomic<bool> mStop{false};
  std::atomic<bool> mReceiveEnded{false};
  // Close order: mStop, then wake (close the connection and the send ring),
  // then join the send loop, then the receive loop, then close the receive
  // ring to release a host thread waiting in GetModality.
  std::mutex mCloseMtx;  // one close at a time; taken before nothing else
  bool mClosed = false;
  std::thread mSetTask;
  std::thread mGetTask;
};

class LocalModalityManager {
 public:
  LocalModalityManager() = default;
  // Closes every modality still open.
  ~LocalModalityManager();
  LocalModalityManager(const LocalModalityManager&) = delete;
  LocalModalityManager& operator=(const LocalModalityManager&) = delete;

  // Keeps only the client type; the modality lists and the clock-offset
  // estimator are not used on this path.
  Error SetupManager(orvane_common::ClientTypeEnum clientType, const std::vector<std::string>& inputModalities,
                     const std::vector<std::string>& outputModalities, orvane_perf::NTP* ntp);
  Error OpenModality(const std::string& name, const std::string& reliability, uint16_t port, const std::string& host);
  Error SetModality(const std::string& name, Message message);
  ModalityRead GetModality(const std::string& name, int tries);
  ModalityRead GetModalityUntil(const std::string& name, std::chrono::steady_clock::time_point deadline);
  Error CloseModality(const std::string& name);
  Error CloseManager();
  std::pair<bool, Error> CheckOpen(const std::string& name);
  // Whether the modality's receive loop has ended (see Modality); false for a
  // name that is not open.
  bool ReceiveEnded(const std::string& name);

  // Given to the modalities opened after it is set.
  std::atomic<std::chrono::milliseconds> mMessageStallLimit{kLocalMessageStallLimit};

 private:
  std::shared_ptr<Modality> Find(const std::string& name);

  // mModalitiesMtx guards mModalities and mSetUp. Lookups copy the modality out and
  // let go of the lock before using it, so a get that waits never holds it.
  std::mutex mModalitiesMtx;
  std::map<std::string, std::shared_ptr<Modality>> mModalities;
  bool mSetUp = false;
  std::atomic<orvane_common::ClientTypeEnum> mClientType{0};
};

}  // namespace orvane_transport
