#include "orvane_transport/local/local_modality_manager.h"

#include <algorithm>
#include <exception>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"

namespace orvane_transport {

using orvane_error::Code;
using orvane_error::IsFailure;
using orvane_error::WrapCustom;
using orvane_perf::Log;

// ---- Modality ----

Modality::~Modality() {
  std::unique_lock lock(mCloseMtx);
  const bool open = mChannel && !mClosed;
  lock.unlock();
  if (open) CloseModality();
}

bool Modality::Connected() { return mChannel && mChannel->IsConnected() && !mPeerEnded.load(); }

Error Modality::OpenModality(const std::string& name, const std::string& reliability, uint16_t port,
                             const std::string& host) {
  mModalityName = name;
  if (reliability != kReliable && reliability != kUnreliable) {
    Log("Reliability parameter incorrect");
    return orvane_error::IncorrectTypeError("TransportReliability");
  }
  std::string mode;
  if (mClientType == orvane_common::ClientTypeUser) {
    mode = kConnModeDial;
  } else if (mClientType == orvane_common::ClientTypeRobot) {
    mode = kConnModeListen;
  } else {
    return orvane_error::IncorrectTypeError("LocalConnMode");
  }
  auto chan = std::make_unique<LocalTransport>(mode, reliability);
  chan->mMessageStallLimit = mMessageStallLimit;
  Error e = chan->OpenChannel(port, host);
  if (IsFailure(e)) {
    Log("Error opening {} channel modality", name);
    return e;
  }
  mChannel = std::move(chan);
  mReceived = orvane_diode::NewBoundedMessageDiode(kModalityRingSlots, kModalityRingBytes);
  mToSend = orvane_diode::NewBoundedMessageDiode(kModalityRingSlots, kModalityRingBytes);
  mSendError = nullptr;
  mSendBroken = nullptr;
  mReadError = nullptr;
  mReceiveBroken = nullptr;
  mStop.store(false);
  // Everything the loops touch exists before they start.
  mSetTask = orvane_diode::StartTask("set:" + mModalityName, mModalityName + " modality set loop", orvane_perf::LogLine,
                                     [this] { setLoop(); });
  mGetTask = orvane_diode::StartTask("get:" + mModalityName, orvane_perf::LogLine, [this] { getLoop(); });
  return nullptr;
}

void Modality::setLoop() {
  Log("{} modality set loop started", mModalityName);
  mSendLoopStarted.store(true);
  while (!mStop.load()) {
    // Waits for the host's next message; the close wakes it with none.
    if (!mToSend->WaitForItem() || mStop.load()) break;
    // Taken and written under mSendMtx, so a host thread that finds the
    // ring empty under it knows every earlier message is on its way.
    std::lock_guard send(mSendMtx);
    std::optional<orvane_diode::MessageDiode::Item> item = mToSend->TryNext();
    if (!item) continue;
    // An empty item: a host thread wrote a message that the connection
    // did not take whole; its rest goes out now.
    Error e = *item ? mChannel->SendMessage(**item) : mChannel->FlushMessages();
    if (sendDone(std::move(e))) break;
  }
  Log("{} modality set loop finished", mModalityName);
}

void Modality::getLoop() {
  orvane_diode::Guard(mModalityName + " modality get loop", orvane_perf::LogLine, [&] {
    Log("{} modality get loop started", mModalityName);
    // A listening modality has no peer yet: wait for one rather than fail
    // every read until it comes.
    const bool peer = mChannel->WaitForPeer();
    while (peer && !mStop.load()) {
      auto message = std::make_shared<Message>();
      Error e = mChannel->ReadMessage(*message, -1);
      // A close cuts the pending read short; that failure is ours, not the peer's.
      if (mStop.load()) break;
      if (!IsFailure(e)) {
        if (mReceived->Set(std::move(message)) > 0 && !mDropLogged.exchange(true))
          Log("{} modality: dropping the oldest received messages, more than {} bytes wait for the host",
              mModalityName, kModalityRingBytes);
        continue;
      }
      // The peer ended the connection or the stream broke: every further read
      // would fail at once. Stop here instead of spinning until the close.
      const bool ended = mChannel->ReadStreamEnded();
      {
        // A failure stays until the host takes it; later successes do not hide it.
        std::lock_guard lock(mReadErrorMtx);
        if (ended && e->code() != Code::ConnectionEnded) mReceiveBroken = e;
        mReadError = std::move(e);
      }
      if (ended) {
        mPeerEnded.store(true);
        break;
      }
    }
    Log("{} modality get loop finished", mModalityName);
  });
  mReceiveEnded.store(true);
  // Nothing more will arrive: a host thread waiting for a message learns so
  // now, and later gets drain what is left without waiting.
  mReceived->Close();
}

bool Modality::sendDone(Error e) {
  // Once the stream is cut nothing more reaches the peer; every later set
  // answers so, instead of success for samples that go nowhere.
  const bool cut = IsFailure(e) && mChannel->WriteStreamEnded();
  {
    std::lock_guard lock(mSendErrorMtx);
    if (cut && !mSendBroken) mSendBroken = e;
    mSendError = std::move(e);
  }
  if (cut) mPeerEnded.store(true);
  return cut;
}

Error Modality::SetModality(Message message) {
  {
    std::lock_guard lock(mSendErrorMtx);
    if (mSendBroken) return mSendBroken;
  }
  if (std::optional<Error> answer = sendNow(message)) return std::move(*answer);
  mToSend->Set(std::make_shared<Message>(std::move(message)));
  std::lock_guard lock(mSendErrorMtx);
  if (mSendBroken) return mSendBroken;
  return std::exchange(mSendError, nullptr);
}

std::optional<Error> Modality::sendNow(const Message& message) {
  // Only with nothing queued and the send loop idle, so order is kept; and
  // not before the loop has started, so nothing goes out ahead of its start
  // line.
  std::unique_lock send(mSendMtx, std::try_to_lock);
  if (!send.owns_lock() || !mSendLoopStarted.load() || mStop.load() || !mToSend->Empty()) return std::nullopt;
  Error earlier;
  {
    std::lock_guard lock(mSendErrorMtx);
    earlier = std::exchange(mSendError, nullptr);
  }
  bool left = false;
  Error e = mChannel->SendMessageNow(message, left);
  // What the connection did not take at once, the loop writes, woken by an
  // empty item; on a cut stream it ends as if it had written this message.
  if (left || (IsFailure(e) && mChannel->WriteStreamEnded())) mToSend->Set(nullptr);
  send.unlock();
  sendDone(std::move(e));
  std::lock_guard lock(mSendErrorMtx);
  if (mSendBroken) return mSendBroken;
  return earlier;
}

Error Modality::takeReadFailure() {
  std::lock_guard lock(mReadErrorMtx);
  return std::exchange(mReadError, nullptr);
}

ModalityRead Modality::nothingCame() {
  takeReadFailure();  // dropped: with no message to carry it, the caller gets "no data"
  // Read after the receive loop has ended, so a broken stream is seen whole.
  if (mReceiveEnded.load() && !mStop.load()) {
    std::lock_guard lock(mReadErrorMtx);
    if (mReceiveBroken) return {std::nullopt, mReceiveBroken};
  }
  return {std::nullopt, WrapCustom(Code::NoData, kNoDataText)};
}

ModalityRead Modality::GetModality(int tries) {
  // The failure of an earlier read is taken once a message is in hand: a
  // failure is stored before the message that followed it is queued, so that
  // message always comes with it (unless an earlier call took it).
  if (tries < 0) {
    std::optional<orvane_diode::MessageDiode::Item> item = mReceived->Next();
    if (item) return {std::move(**item), takeReadFailure()};
    // None only once the receive loop has ended and nothing is left.
    if (mStop.load()) return {std::nullopt, orvane_error::ChannelNotOpen(mModalityName)};
    Error last = takeReadFailure();
    std::lock_guard lock(mReadErrorMtx);
    if (mReceiveBroken) return {std::nullopt, mReceiveBroken};
    return {std::nullopt, last ? last : WrapCustom(Code::ConnectionEnded, kStreamEndText)};
  }
  if (tries == 0) {
    if (std::optional<orvane_diode::MessageDiode::Item> item = mReceived->TryNext())
      return {std::move(**item), takeReadFailure()};
    return nothingCame();
  }
  return GetModalityUntil(std::chrono::steady_clock::now() + tries * kGetModalityPause);
}

ModalityRead Modality::GetModalityUntil(std::chrono::steady_clock::time_point deadline) {
  // Awake for as long as a reply on a local connection takes: a message that
  // comes meanwhile is taken without the sleeping thread's wake-up.
  const auto awakeUntil = std::min(deadline, std::chrono::steady_clock::now() + kGetModalityAwake);
  while (!mReceiveEnded.load()) {
    if (std::optional<orvane_diode::MessageDiode::Item> item = mReceived->TryNext())
      return {std::move(**item), takeReadFailure()};
    if (std::chrono::steady_clock::now() >= awakeUntil) break;
    std::this_thread::yield();
  }
  // Then one wait on the ring: a message that arrives meanwhile is taken at once.
  if (std::optional<orvane_diode::MessageDiode::Item> item = mReceived->NextUntil(deadline))
    return {std::move(**item), takeReadFailure()};
  return nothingCame();
}

Error Modality::CloseModality() {
  std::lock_guard lock(mCloseMtx);
  if (mClosed || !mChannel) return WrapCustom(Code::NotConnected, kNotConnectedText);
  mClosed = true;
  Log("Closing {} modality", mModalityName);
  mStop.store(true);
  // Wake: the connection's close ends the receive loop's read (and a send
  // blocked on a peer that does not read); the ring's close ends the send
  // loop's wait.
  Error e = mChannel->CloseChannel();
  mToSend->Close();
  if (mSetTask.joinable()) mSetTask.join();
  if (mGetTask.joinable()) mGetTask.join();
  mReceived->Close();
  return e;
}

// ---- LocalModalityManager ----

LocalModalityManager::~LocalModalityManager() {
  std::map<std::string, std::shared_ptr<Modality>> all;
  {
    std::lock_guard lock(mModalitiesMtx);
    all.swap(mModalities);
  }
  for (auto& [name, modality] : all) modality->CloseModality();
}

std::shared_ptr<Modality> LocalModalityManager::Find(const std::string& name) {
  std::lock_guard lock(mModalitiesMtx);
  auto it = mModalities.find(name);
  return it == mModalities.end() ? nullptr : it->second;
}

Error LocalModalityManager::SetupManager(orvane_common::ClientTypeEnum clientType,
                                         const std::vector<std::string>& inputModalities,
                                         const std::vector<std::string>& outputModalities, orvane_perf::NTP* ntp) {
  Log("Setting up Local channel manager in {} mode", clientType);
  std::map<std::string, std::shared_ptr<Modality>> previous;
  {
    std::lock_guard lock(mModalitiesMtx);
    previous.swap(mModalities);
    mSetUp = true;
    mClientType.store(clientType);
  }
  // A repeated set-up starts empty; what the earlier one opened is closed, not leaked.
  for (auto& [name, modality] : previous) modality->CloseModality();
  return nullptr;
}

Error LocalModalityManager::OpenModality(const std::string& name, const std::string& reliability, uint16_t port,
                                         const std::string& host) {
  const orvane_common::ClientTypeEnum clientType = mClientType.load();
  Log("{} Opening {} modality channel", clientType, name);
  if (Find(name)) {
    Log("{} modality channel is already open", name);
    return nullptr;
  }
  // The connection is made outside the lock: a dial may take seconds.
  auto modality = std::make_shared<Modality>(clientType);
  modality->mMessageStallLimit = mMessageStallLimit.load();
  Error e = modality->OpenModality(name, reliability, port, host);
  if (IsFailure(e)) return e;
  bool stored = false;
  {
    std::lock_guard lock(mModalitiesMtx);
    stored = mModalities.emplace(name, modality).second;
  }
  if (!stored) {
    // Another open of the same name finished first; keep its connection.
    Log("{} modality channel is already open", name);
    modality->CloseModality();
  }
  return nullptr;
}

Error LocalModalityManager::SetModality(const std::string& name, Message message) {
  std::shared_ptr<Modality> modality = Find(name);
  if (!modality) return orvane_error::ChannelNotOpen(name);
  return modality->SetModality(std::move(message));
}

ModalityRead LocalModalityManager::GetModality(const std::string& name, int tries) {
  std::shared_ptr<Modality> modality = Find(name);
  if (!modality) return {std::nullopt, orvane_error::ChannelNotOpen(name)};
  return modality->GetModality(tries);
}

ModalityRead LocalModalityManager::GetModalityUntil(const std::string& name,
                                                    std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Modality> modality = Find(name);
  if (!modality) return {std::nullopt, orvane_error::ChannelNotOpen(name)};
  return modality->GetModalityUntil(deadline);
}

std::pair<bool, Error> LocalModalityManager::CheckOpen(const std::string& name) {
  std::shared_ptr<Modality> modality = Find(name);
  if (!modality) return {false, orvane_error::ChannelNotOpen(name)};
  return {modality->Connected(), nullptr};
}

bool LocalModalityManager::ReceiveEnded(const std::string& name) {
  std::shared_ptr<Modality> modality = Find(name);
  return modality && modality->ReceiveEnded();
}

Error LocalModalityManager::CloseModality(const std::string& name) {
  std::lock_guard lock(mModalitiesMtx);
  auto it = mModalities.find(name);
  if (it == mModalities.end()) return orvane_error::ChannelNotOpen(name);
  // Closing joins the modality's loops, which never take mModalitiesMtx.
  Error e = it->second->CloseModality();
  mModalities.erase(it);
  return e;
}

Error LocalModalityManager::CloseManager() {
  Log("Closing Local Modality Manager");
  std::map<std::string, std::shared_ptr<Modality>> all;
  {
    std::lock_guard lock(mModalitiesMtx);
    if (!mSetUp) return nullptr;
    all.swap(mModalities);
  }
  for (auto& [name, modality] : all) modality->CloseModality();
  return nullptr;
}

}  // namespace orvane_transport
