#include "orvane_transport/local_modality_manager.h"

#include <exception>

#include "orvane_perf/log.h"

namespace orvane_transport {

using orvane_error::IsFailure;
using orvane_error::WrapCustom;
using orvane_perf::Log;

// ---- Modality ----

Modality::~Modality() {
  std::unique_lock lock(mCloseMtx);
  const bool open = thisChan && !mClosed;
  lock.unlock();
  if (open) CloseModality();
}

bool Modality::Connected() { return thisChan && thisChan->IsConnected(); }

Error Modality::OpenModality(const std::string& name, const std::string& reliability, uint16_t port,
                             const std::string& host) {
  modalityName = name;
  if (reliability != kReliable && reliability != kUnreliable) {
    Log("Reliability parameter incorrect");
    return orvane_error::IncorrectTypeError("TransportReliability");
  }
  std::string mode;
  if (ClientType == orvane_common::ClientTypeUser) {
    mode = kConnModeDial;
  } else if (ClientType == orvane_common::ClientTypeRobot) {
    mode = kConnModeListen;
  } else {
    return orvane_error::IncorrectTypeError("LocalConnMode");
  }
  auto chan = std::make_unique<LocalTransport>(mode, reliability);
  Error e = chan->OpenChannel(port, host);
  if (IsFailure(e)) {
    Log("Error opening {} channel modality", name);
    return e;
  }
  thisChan = std::move(chan);
  GetChannel = orvane_diode::NewMessageDiode(kModalityRingSlots);
  SetChannel = orvane_diode::NewMessageDiode(kModalityRingSlots);
  setChanError = nullptr;
  getChanError = nullptr;
  StopFlag.store(false);
  // Everything the loops touch exists before they start.
  mSetTask = std::thread([this] { setLoop(); });
  mGetTask = std::thread([this] { getLoop(); });
  return nullptr;
}

void Modality::setLoop() {
  try {
    Log("{} modality set loop started", modalityName);
    while (!StopFlag.load()) {
      // Waits for the host's next message; the close wakes it with none.
      std::optional<orvane_diode::MessageDiode::Item> item = SetChannel->Next();
      if (!item || StopFlag.load()) break;
      Error e = thisChan->SendMessage(**item);
      std::lock_guard lock(setMtx);
      setChanError = std::move(e);
    }
    Log("{} modality set loop finished", modalityName);
  } catch (const std::exception& e) {
    Log("{} modality set loop failed: {}", modalityName, e.what());
  } catch (...) {
    Log("{} modality set loop failed", modalityName);
  }
}

void Modality::getLoop() {
  try {
    Log("{} modality get loop started", modalityName);
    // A listening modality has no peer yet: wait for one rather than fail
    // every read until it comes.
    const bool peer = thisChan->WaitForPeer();
    while (peer && !StopFlag.load()) {
      auto message = std::make_shared<Message>();
      Error e = thisChan->ReadMessage(*message, -1);
      // A close cuts the pending read short; that failure is ours, not the peer's.
      if (StopFlag.load()) break;
      if (!IsFailure(e)) {
        GetChannel->Set(std::move(message));
        continue;
      }
      {
        // A failure stays until the host takes it; later successes do not hide it.
        std::lock_guard lock(getMtx);
        getChanError = std::move(e);
      }
      // The peer ended the connection or the stream broke: every further read
      // would fail at once. Stop here instead of spinning until the close.
      if (thisChan->ReadStreamEnded()) break;
    }
    Log("{} modality get loop finished", modalityName);
  } catch (const std::exception& e) {
    Log("{} modality get loop failed: {}", modalityName, e.what());
  } catch (...) {
    Log("{} modality get loop failed", modalityName);
  }
  mReceiveEnded.store(true);
}

Error Modality::SetModality(Message message) {
  SetChannel->Set(std::make_shared<Message>(std::move(message)));
  std::lock_guard lock(setMtx);
  return std::exchange(setChanError, nullptr);
}

ModalityRead Modality::GetModality(int tries) {
  // The failure of an earlier read is taken once a message is in hand: a
  // failure is stored before the message that followed it is queued, so that
  // message always comes with it (unless an earlier call took it).
  auto takeFailure = [this] {
    std::lock_guard lock(getMtx);
    return std::exchange(getChanError, nullptr);
  };
  if (tries < 0) {
    std::optional<orvane_diode::MessageDiode::Item> item = GetChannel->Next();
    // None only once the modality was closed and nothing is left.
    if (!item) return {std::nullopt, orvane_error::ChannelNotOpen(modalityName)};
    return {std::move(**item), takeFailure()};
  }
  for (int i = 0; i < tries; ++i) {
    if (std::optional<orvane_diode::MessageDiode::Item> item = GetChannel->TryNext())
      return {std::move(**item), takeFailure()};
    std::this_thread::sleep_for(kGetModalityPause);
  }
  takeFailure();  // dropped: with no message to carry it, the caller gets "no data"
  return {std::nullopt, WrapCustom(kNoDataCode, kNoDataText)};
}

Error Modality::CloseModality() {
  std::lock_guard lock(mCloseMtx);
  if (mClosed || !thisChan) return WrapCustom(kNotConnectedCode, kNotConnectedText);
  mClosed = true;
  Log("Closing {} modality", modalityName);
  StopFlag.store(true);
  // Wake: the connection's close ends the receive loop's read (and a send
  // blocked on a peer that does not read); the ring's close ends the send
  // loop's wait.
  Error e = thisChan->CloseChannel();
  SetChannel->Close();
  if (mSetTask.joinable()) mSetTask.join();
  if (mGetTask.joinable()) mGetTask.join();
  GetChannel->Close();
  return e;
}

// ---- LocalModalityManager ----

LocalModalityManager::~LocalModalityManager() {
  std::map<std::string, std::shared_ptr<Modality>> all;
  {
    std::lock_guard lock(ChannelMtx);
    all.swap(Modalities);
  }
  for (auto& [name, modality] : all) modality->CloseModality();
}

std::shared_ptr<Modality> LocalModalityManager::Find(const std::string& name) {
  std::lock_guard lock(ChannelMtx);
  auto it = Modalities.find(name);
  return it == Modalities.end() ? nullptr : it->second;
}

Error LocalModalityManager::SetupManager(orvane_common::ClientTypeEnum clientType,
                                         const std::vector<std::string>& inputModalities,
                                         const std::vector<std::string>& outputModalities, orvane_perf::NTP* ntp) {
  Log("Setting up Local channel manager in {} mode", clientType);
  std::map<std::string, std::shared_ptr<Modality>> previous;
  {
    std::lock_guard lock(ChannelMtx);
    previous.swap(Modalities);
    mSetUp = true;
    ClientType.store(clientType);
  }
  // A repeated set-up starts empty; what the earlier one opened is closed, not leaked.
  for (auto& [name, modality] : previous) modality->CloseModality();
  return nullptr;
}

Error LocalModalityManager::OpenModality(const std::string& name, const std::string& reliability, uint16_t port,
                                         const std::string& host) {
  const orvane_common::ClientTypeEnum clientType = ClientType.load();
  Log("{} Opening {} modality channel", clientType, name);
  if (Find(name)) {
    Log("{} modality channel is already open", name);
    return nullptr;
  }
  // The connection is made outside the lock: a dial may take seconds.
  auto modality = std::make_shared<Modality>(clientType);
  Error e = modality->OpenModality(name, reliability, port, host);
  if (IsFailure(e)) return e;
  bool stored = false;
  {
    std::lock_guard lock(ChannelMtx);
    stored = Modalities.emplace(name, modality).second;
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
  std::lock_guard lock(ChannelMtx);
  auto it = Modalities.find(name);
  if (it == Modalities.end()) return orvane_error::ChannelNotOpen(name);
  // Closing joins the modality's loops, which never take ChannelMtx.
  Error e = it->second->CloseModality();
  Modalities.erase(it);
  return e;
}

Error LocalModalityManager::CloseManager() {
  Log("Closing Local Modality Manager");
  std::map<std::string, std::shared_ptr<Modality>> all;
  {
    std::lock_guard lock(ChannelMtx);
    if (!mSetUp) return nullptr;
    all.swap(Modalities);
  }
  for (auto& [name, modality] : all) modality->CloseModality();
  return nullptr;
}

}  // namespace orvane_transport
