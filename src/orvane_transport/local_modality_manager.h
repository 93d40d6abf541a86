#pragma once
// The modalities of a robot on the local network: one TCP connection per open
// modality, with a send loop that writes what the host queues and a receive
// loop that keeps what arrives in a ten-slot ring until the host takes it.

#include <atomic>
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
#include "orvane_transport/local_transport.h"

namespace orvane_perf {
class NTP;
}

namespace orvane_transport {

// Both rings of a modality: the ten most recent messages are kept, the
// oldest dropped, so a slow side never stalls the other.
inline constexpr int kModalityRingSlots = 10;
// Pause between looks at an empty receive ring when the host asked for a
// number of tries.
inline constexpr std::chrono::milliseconds kGetModalityPause{1};

inline constexpr int32_t kNoDataCode = 54;
inline constexpr std::string_view kNoDataText = "Get modality no data";

// Result of a get: a message or none, and the failure of an earlier read.
using ModalityRead = std::pair<std::optional<Message>, Error>;

// One open modality. Made and opened by the manager; the host's threads call
// SetModality and GetModality at any time.
class Modality {
 public:
  explicit Modality(orvane_common::ClientTypeEnum clientType) : ClientType(clientType) {}
  // Closes the modality if it is still open: no loop outlives it.
  ~Modality();
  Modality(const Modality&) = delete;
  Modality& operator=(const Modality&) = delete;

  // Connects (dial for a user, listen for a robot) and starts both loops.
  Error OpenModality(const std::string& name, const std::string& reliability, uint16_t port, const std::string& host);
  // Queues the message for the send loop; answers the outcome of an earlier
  // send (none when there was none or it succeeded).
  Error SetModality(Message message);
  // tries < 0: waits for a message (or the modality's close). Otherwise looks
  // up to `tries` times, kGetModalityPause apart. Answers with the failure of
  // an earlier read, if any; code 54 when nothing came.
  ModalityRead GetModality(int tries);
  // Stops both loops and closes the connection; answers the transport's close.
  Error CloseModality();

  bool Connected();
  // True once the receive loop has ended: the peer ended the connection, the
  // stream broke, or the modality was closed. Nothing more will arrive.
  bool ReceiveEnded() const { return mReceiveEnded.load(); }

 private:
  void setLoop();  // runs on mSetTask
  void getLoop();  // runs on mGetTask

  const orvane_common::ClientTypeEnum ClientType;
  std::string modalityName;
  std::unique_ptr<LocalTransport> thisChan;
  std::shared_ptr<orvane_diode::MessageDiode> GetChannel;  // receive loop -> host
  std::shared_ptr<orvane_diode::MessageDiode> SetChannel;  // host -> send loop

  std::mutex setMtx;
  Error setChanError;
  std::mutex getMtx;
  Error getChanError;

  std::atomic<bool> StopFlag{false};
  std::atomic<bool> mReceiveEnded{false};
  // Close order: StopFlag, then wake (close the connection and the send ring),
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
  Error CloseModality(const std::string& name);
  Error CloseManager();
  std::pair<bool, Error> CheckOpen(const std::string& name);
  // Whether the modality's receive loop has ended (see Modality); false for a
  // name that is not open.
  bool ReceiveEnded(const std::string& name);

 private:
  std::shared_ptr<Modality> Find(const std::string& name);

  // ChannelMtx guards Modalities and mSetUp. Lookups copy the modality out and
  // let go of the lock before using it, so a get that waits never holds it.
  std::mutex ChannelMtx;
  std::map<std::string, std::shared_ptr<Modality>> Modalities;
  bool mSetUp = false;
  std::atomic<orvane_common::ClientTypeEnum> ClientType{0};
};

}  // namespace orvane_transport
