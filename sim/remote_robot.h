#pragma once
// A remote robot: the robot side of the cloud path, as one process plays it.
// It dials the cloud signalling websocket with the settings of HOME (cloud
// address and port, TLS files, ICE addresses), registers its robot id (action
// 1), answers each user's offer (action 9) with a robot-role WebRTC modality
// manager, trickles ICE candidates both ways (action 20), ends a session on
// the user's disconnect (action 14) and, while a session runs, sends a round
// of samples on its open output modalities every period.
//
// What it sends and what becomes of what arrives is the behaviour's business:
// the simulator's robot (sim_remote_robot.cpp) and the tests' robot peer
// (tests/fixtures/robots/rtc_robot_peer.cpp) share everything else.
//
// Threads: Run's caller reads the websocket and starts and stops sessions;
// per session one thread relays the answer, one the local candidates and one
// sends samples; received samples arrive on the WebRTC stack's delivery
// threads. Writes to the websocket from these threads go through its own send
// lock.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qox_structs.pb.h"

namespace qox_sim {

struct RemoteRobotOptions {
  std::string robotId = "robot-1";
  std::vector<std::string> inputs = {"motor", "voice"};
  std::vector<std::string> outputs = {"audition", "proprioception", "vision"};
  // One round of samples (one per open output modality) per period.
  std::chrono::milliseconds period{40};
  // A session keeps running when the cloud connection ends (its data channels
  // outlast the cloud) until Stop; otherwise the end of the connection ends it.
  bool outliveCloud = false;
};

// Called from the robot's threads; an implementation guards its own state.
class RemoteRobotBehaviour {
 public:
  virtual ~RemoteRobotBehaviour() = default;
  // Fills sample number `index` of an open output modality (send thread); false
  // skips this round for it. An IMAGE sample with RAW images is video coded
  // before it leaves (its first image per stream travels raw).
  virtual bool MakeSample(const std::string& label, uint64_t index, qox::structs::DataMessage& sample) = 0;
  // A sample that arrived on one of the robot's modalities (delivery thread).
  virtual void Received(const std::string& label, const qox::structs::DataMessage& sample) = 0;
  // Every message from the cloud, by action (reading thread).
  virtual void Signalled(uint32_t /*action*/) {}
  // An open-modality request the cloud passed on (reading thread).
  virtual void OpenRequested(const std::string& /*name*/) {}
  // `count` samples of `label` sent so far in this session (send thread).
  virtual void Sent(const std::string& /*label*/, uint64_t /*count*/) {}
  // A session's data channel was seen open, or closed after being open; the
  // user closing it shows this way (send thread, once a period).
  virtual void ChannelOpened(const std::string& /*label*/) {}
  virtual void ChannelClosed(const std::string& /*label*/) {}
  // The cloud connection ended while a session ran, with outliveCloud set.
  virtual void CloudLost() {}
};

// Registers and serves sessions until Stop or the cloud connection's end.
class RemoteRobot {
 public:
  RemoteRobot(RemoteRobotOptions options, RemoteRobotBehaviour& behaviour);
  ~RemoteRobot();
  RemoteRobot(const RemoteRobot&) = delete;
  RemoteRobot& operator=(const RemoteRobot&) = delete;

  // Blocks. Prints "READY <robot id>" on standard output once registered.
  // Returns 0 after Stop or the connection's end, 2 when the settings, the
  // dial or the registration fail (the reason on standard error).
  int Run();
  // Any thread: closes the cloud connection, which ends Run.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace qox_sim
