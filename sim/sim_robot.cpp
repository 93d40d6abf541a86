// The simulator's robot: a robot on this machine as the local-network
// transport sees it, on 127.0.0.1 only.
//
//   qox_sim_robot [--port 1567] [--robot-id ID] [--fps 5]
//
// The supervisor port answers open-modality requests (action 10) with the port
// of a new listener for that modality. On a modality's connection it streams
// "vision" (raw I420 ImageSamples of a moving test pattern, `fps` per second)
// and "proprioception" (joint states, 10 per second), and reads and logs what
// the client sends on any modality ("motor", "speech", "emotion", ...).
// Prints "READY <port>" once it listens; ends on SIGINT or SIGTERM.
//
// Threads: main (waits for the signal, then stops everything), the
// supervisor's accept loop, one per supervisor connection, and per modality
// one accept loop plus one streaming task per connection. Stop shuts every
// socket down and joins every thread.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/robots/local_peer.h"
#include "qox_data.pb.h"
#include "qox_data_motor.pb.h"
#include "qox_data_vision.pb.h"

namespace {

using qox::structs::DataMessage;
using qox_test::Message;
using qox_test::PeerListener;
using qox_test::PeerSocket;
using qox_test::PeerStream;

// The test pattern's size and the proprioception rate.
constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 240;
constexpr int kProprioceptionHz = 10;
// How often waiting threads look at the stop flag.
constexpr int kPollMs = 100;
// Robot-side client type of the signalling vocabulary.
constexpr uint32_t kRobotClientType = 1;
constexpr uint32_t kSetModalityAction = 11;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Say(const std::string& line) {
  std::printf("sim robot: %s\n", line.c_str());
  std::fflush(stdout);
}

// One I420 frame: diagonal stripes drifting right and a bar moving down.
std::string TestPattern(uint64_t frame) {
  const int w = kFrameWidth, h = kFrameHeight;
  std::string data(static_cast<size_t>(w * h * 3 / 2), '\0');
  const int shift = static_cast<int>(frame * 6);
  const int bar = static_cast<int>((frame * 8) % h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool onBar = y >= bar && y < bar + 16;
      data[static_cast<size_t>(y * w + x)] = static_cast<char>(onBar ? 235 : 16 + ((x + y + shift) % 64) * 3);
    }
  }
  char* u = data.data() + w * h;
  char* v = u + w * h / 4;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      u[y * (w / 2) + x] = static_cast<char>(64 + (x * 128) / (w / 2));
      v[y * (w / 2) + x] = static_cast<char>(64 + (y * 128) / (h / 2));
    }
  }
  return data;
}

class SimRobot {
 public:
  SimRobot(std::string robotId, int fps) : mRobotId(std::move(robotId)), mFps(fps > 0 ? fps : 1) {}
  ~SimRobot() { Stop(); }

  bool Start(uint16_t port) {
    if (!mSupervisor.Listen(port)) return false;
    Spawn([this] { SupervisorLoop(); });
    return true;
  }
  uint16_t Port() const { return mSupervisor.Port(); }

  void Stop() {
    mStop = true;
    {
      std::lock_guard lock(mMutex);
      for (auto& s : mSockets) s->Shutdown();
    }
    // Threads only add threads while mStop is false, and check it under the lock.
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(mMutex);
        if (mThreads.empty()) break;
        t = std::move(mThreads.front());
        mThreads.pop_front();
      }
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Modality {
    std::string name;
    std::string peerId;  // the client's id, receiver of what we send
    PeerListener listener;
  };

  template <typename F>
  void Spawn(F body) {
    std::lock_guard lock(mMutex);
    if (mStop) return;
    mThreads.emplace_back([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        Say(std::string("task ended: ") + e.what());
      } catch (...) {
        Say("task ended by an unknown failure");
      }
    });
  }

  std::shared_ptr<PeerSocket> Accept(PeerListener& listener) {
    std::shared_ptr<PeerSocket> s = listener.Accept(kPollMs, &mStop);
    if (!s) return nullptr;
    std::lock_guard lock(mMutex);
    if (mStop) return nullptr;
    mSockets.push_back(s);
    return s;
  }

  void SupervisorLoop() {
    while (!mStop) {
      auto s = Accept(mSupervisor);
      if (s) Spawn([this, s] { SupervisorConnection(s); });
    }
  }

  void SupervisorConnection(std::shared_ptr<PeerSocket> socket) {
    Say("supervisor connected");
    PeerStream stream(*socket);
    while (!mStop) {
      Message request;
      if (stream.Read(request, kPollMs)) {
        if (stream.Broken()) break;
        continue;
      }
      if (request.action() != 10) {
        Say("supervisor request with action " + std::to_string(request.action()) + " ignored");
        continue;
      }
      const std::string name = qox_test::RequestedModality(request);
      const uint16_t port = OpenModality(name, request.senderid());
      Say("open \"" + name + "\" -> port " + std::to_string(port));
      // Port 0 tells the client the open failed.
      if (stream.Send(qox_test::OpenModalityReply(request, {port}))) break;
    }
    Say("supervisor connection ended");
  }

  uint16_t OpenModality(const std::string& name, const std::string& peerId) {
    if (name.empty()) return 0;
    std::lock_guard lock(mMutex);
    auto it = mModalities.find(name);
    if (it != mModalities.end()) return it->second->listener.Port();
    auto m = std::make_shared<Modality>();
    m->name = name;
    m->peerId = peerId;
    if (!m->listener.Listen(0)) return 0;
    mModalities[name] = m;
    if (!mStop) {
      mThreads.emplace_back([this, m] {
        try {
          ModalityLoop(m);
        } catch (...) {
          Say("modality task ended by a failure");
        }
      });
    }
    return m->listener.Port();
  }

  // One connection at a time; a new one after the client closed the last.
  void ModalityLoop(std::shared_ptr<Modality> m) {
    while (!mStop) {
      auto socket = Accept(m->listener);
      if (!socket) continue;
      Say("\"" + m->name + "\" connected");
      auto stream = std::make_shared<PeerStream>(*socket);
      std::atomic<bool> ended{false};
      std::thread sender;
      if (m->name == "vision" || m->name == "proprioception") {
        sender = std::thread([this, m, stream, &ended] {
          try {
            Stream(*m, *stream, ended);
          } catch (...) {
            Say("stream ended by a failure");
          }
        });
      }
      Receive(*m, *stream, ended);
      ended = true;
      if (sender.joinable()) sender.join();
      socket->Shutdown();
      Say("\"" + m->name + "\" connection ended");
    }
  }

  void Receive(const Modality& m, PeerStream& stream, std::atomic<bool>& ended) {
    uint64_t count = 0;
    while (!mStop && !ended) {
      Message message;
      if (stream.Read(message, kPollMs)) {
        if (stream.Broken()) return;
        continue;
      }
      ++count;
      DataMessage sample;
      std::string what = std::to_string(message.data().size()) + " bytes";
      if (sample.ParseFromString(message.data())) {
        what = DataMessage::DataType_Name(sample.data_type());
        qox::data::StringSample text;
        if (sample.data_type() == DataMessage::STRING && text.ParseFromString(sample.data()))
          what += " \"" + text.data() + "\"";
      }
      // Every string sample, and one line per 20 of the others (motor runs at 20 Hz).
      if (what.find('"') != std::string::npos || count % 20 == 1)
        Say("received on \"" + m.name + "\" #" + std::to_string(count) + ": " + what);
    }
  }

  void Stream(const Modality& m, PeerStream& stream, const std::atomic<bool>& ended) {
    const bool vision = m.name == "vision";
    const auto interval = std::chrono::microseconds(1000000 / (vision ? mFps : kProprioceptionHz));
    auto next = std::chrono::steady_clock::now();
    uint64_t n = 0;
    while (!mStop && !ended) {
      DataMessage sample;
      sample.set_timestamp(NowNs());
      if (vision) {
        qox::data::ImageSamples images;
        auto* image = images.add_samples();
        image->set_source("sim-front-camera");
        image->set_data(TestPattern(n));
        image->add_datashape(kFrameWidth);
        image->add_datashape(kFrameHeight);
        image->set_compression(qox::data::ImageSample::RAW);
        image->set_imagetype(qox::data::ImageSample::RGB);
        image->set_framenumber(n);
        sample.set_data_type(DataMessage::IMAGE);
        sample.set_data(images.SerializeAsString());
      } else {
        qox::data::ProprioceptionSample joints;
        for (int j = 0; j < 3; ++j) {
          auto* joint = joints.add_rawjoints();
          joint->set_name("joint-" + std::to_string(j));
          joint->set_type(qox::data::Joint::REVOLUTE);
          joint->set_position(static_cast<float>(std::sin(0.1 * static_cast<double>(n) + j)));
        }
        sample.set_data_type(DataMessage::PROPRIOCEPTION);
        sample.set_data(joints.SerializeAsString());
      }
      Message message;
      message.set_senderid(mRobotId);
      message.set_receiverid(m.peerId);
      message.set_clienttype(kRobotClientType);
      message.set_action(kSetModalityAction);
      message.set_actionstate(0);
      message.set_success(true);
      message.set_timestamp(sample.timestamp());
      message.set_data(sample.SerializeAsString());
      if (stream.Send(message)) return;  // the client went away
      if (n == 0) Say("streaming \"" + m.name + "\"");
      ++n;
      next += interval;
      while (!mStop && !ended && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            next - std::chrono::steady_clock::now(), std::chrono::milliseconds(kPollMs)));
    }
  }

  const std::string mRobotId;
  const int mFps;
  PeerListener mSupervisor;
  std::atomic<bool> mStop{false};
  std::mutex mMutex;  // guards the three below
  std::vector<std::shared_ptr<PeerSocket>> mSockets;
  std::map<std::string, std::shared_ptr<Modality>> mModalities;
  std::list<std::thread> mThreads;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 1567;
  int fps = 5;
  std::string robotId = "sim-robot-1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--port") port = std::atoi(argv[i + 1]);
    else if (key == "--fps") fps = std::atoi(argv[i + 1]);
    else if (key == "--robot-id") robotId = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--port N] [--robot-id ID] [--fps N]\n", argv[0]);
      return 2;
    }
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "port out of range: %d\n", port);
    return 2;
  }
  // Only main takes the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SimRobot robot(robotId, fps);
  if (!robot.Start(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("READY %u\n", robot.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  Say("stopping");
  robot.Stop();
  return 0;
}
