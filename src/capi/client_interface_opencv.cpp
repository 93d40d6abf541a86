// The driver program (qox_driver). See client_interface_opencv.h.
//
// Threads: main runs the set-up steps, then either the motor loop (which
// never returns; a signal ends the process) or the wait for the end of the
// run. One thread per get loop, per set loop but "motor", the keyboard task
// and the signal watcher. At the end main requests the stop, joins the loops,
// disconnects the robot, closes the client and joins the rest.

#include "capi/client_interface_opencv.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <thread>

#include <nlohmann/json.hpp>

#include "capi/client.h"
#include "capi/version.h"
#include "orvane_diode/task.h"
#include "orvane_error/error.h"
#include "orvane_msgs/sample_message.h"
#include "orvane_perf/log.h"
#include "orvane_perf/tracker.h"
#include "orvane_utils/cv_view.h"
#include "qox_client.h"
#include "qox_client_sdk.pb.h"
#include "qox_data.pb.h"
#include "qox_data_audio.pb.h"
#include "qox_data_motor.pb.h"
#include "qox_data_vision.pb.h"

namespace qox_driver {
namespace {

using orvane_perf::Log;
using qox::structs::DataMessage;

// The log folder name of the driver's runs.
constexpr char kApplicationId[] = "com.qox.driver";
constexpr char kUsage[] = "prints current Orvane Robot version";
// How long the driver runs before it disconnects by itself.
constexpr std::chrono::seconds kRunTime{6000};
// Get loops read at this rate and skip this many answers first (the stream
// settles after the open).
constexpr uint64_t kGetFps = 30;
constexpr int kSkippedAnswers = 60;
// Pauses of the loops: after an unusable answer, and after a failed send.
constexpr std::chrono::milliseconds kRetryPause{1};
constexpr std::chrono::seconds kSetFailurePause{1};
// How often the signal watcher looks at its own stop flag.
constexpr std::chrono::milliseconds kSignalPoll{200};

CMessage AsCMessage(const std::string& bytes) {
  return CMessage{bytes.size(), const_cast<char*>(bytes.data())};
}

// Parses a reply; the parse failure's text, or none.
std::optional<std::string> ParseReply(const CMessage& m, google::protobuf::Message& out) {
  if (m.data == nullptr) return std::string("no reply");
  if (!out.ParseFromArray(m.data, static_cast<int>(m.len))) return "cannot parse " + out.GetTypeName();
  return std::nullopt;
}

bool Succeeded(const qox::common::Error& e) { return e.success(); }

// Ends the process at once, as a fatal log does: the loops of other threads
// are not waited for.
[[noreturn]] void Fatal(DriverState& state, const std::string& text) {
  Log("{}", text);
  state.keyboard.RestoreTerminal();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Opens a modality; ends the program when the answer does not parse or fails.
void OpenOrDie(DriverState& state, const std::string& robotId, const qox::sdk::OpenModalityProto& request) {
  const std::string bytes = request.SerializeAsString();
  CMessage reply = OpenModalityGo(robotId.c_str(), AsCMessage(bytes));
  qox::common::Error answer;
  if (auto failure = ParseReply(reply, answer)) {
    Log("Error parsing return: {}", *failure);
    Fatal(state, answer.description());
  }
  if (!Succeeded(answer)) Fatal(state, answer.description());
}

// Ticks every interval from now; ticks that fall due while the caller is
// busy are dropped.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds interval)
      : mInterval(interval), mNext(std::chrono::steady_clock::now() + interval) {}
  // False when the stop came first.
  bool Wait(const StopSignal& stop) {
    if (stop.WaitUntil(mNext)) return false;
    const auto now = std::chrono::steady_clock::now();
    mNext += mInterval;
    if (mNext <= now) mNext += ((now - mNext) / mInterval + 1) * mInterval;
    return true;
  }

 private:
  std::chrono::nanoseconds mInterval;
  std::chrono::steady_clock::time_point mNext;
};

// How the driver's task lines tell that a task ended by a failure.
constexpr orvane_diode::FailureWords kEnded{" ended: ", " ended by an unknown failure"};

// Runs a task on its own thread; every failure is caught and logged.
std::thread Task(const char* what, std::function<void()> body) {
  return orvane_diode::StartTask(what, orvane_perf::LogLine, [what, body = std::move(body)] {
    orvane_diode::Guard(what, orvane_perf::LogLine, body, kEnded);
  });
}

// Where main is: a signal before the robot is connected, or while the motor
// loop holds the main thread, ends the process; the first one during the run
// ends the run's wait so the robot is disconnected, a second one the process.
enum class Phase { Starting, Running, Motor };

// Watches SIGINT and SIGTERM (blocked in every thread) until told to stop.
class SignalWatcher {
 public:
  SignalWatcher(DriverState& state, std::atomic<Phase>& phase) : mState(state), mPhase(phase) {
    mThread = orvane_diode::StartTask("signals", orvane_perf::LogLine, [this] { Run(); });
  }
  ~SignalWatcher() {
    mDone = true;
    if (mThread.joinable()) mThread.join();
  }

  static void BlockSignals() {
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  void Run() {
    const sigset_t set = Signals();
    const timespec poll{0, static_cast<long>(std::chrono::nanoseconds(kSignalPoll).count())};
    while (!mDone) {
      const int sig = sigtimedwait(&set, nullptr, &poll);
      if (sig < 0) continue;
      if (mPhase.load() == Phase::Running && !mState.stop.Requested()) {
        Log("Received {}: ending the run", sig == SIGINT ? "SIGINT" : "SIGTERM");
        mState.stop.Request();
        continue;
      }
      // Nothing to disconnect yet, the motor loop never returns, or a second
      // signal while the run ends: end the process the way the signal would.
      mState.keyboard.RestoreTerminal();
      std::fflush(stdout);
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      std::_Exit(128 + sig);
    }
  }

  DriverState& mState;
  std::atomic<Phase>& mPhase;
  std::atomic<bool> mDone{false};
  std::thread mThread;
};

}  // namespace

std::chrono::nanoseconds GetThrottle(float rate) {
  // Truncated toward zero; rates below 1 (and any that do not fit) give 0.
  if (!(rate > -2147483648.0f && rate < 2147483648.0f)) return std::chrono::nanoseconds(0);
  const int64_t whole = static_cast<int64_t>(rate);
  if (whole == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(int64_t{1000000000} / whole);
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  bool flagsDone = false;
  for (const std::string& arg : args) {
    if (!flagsDone && arg == "--") {
      flagsDone = true;
      continue;
    }
    if (!flagsDone && arg.size() > 1 && arg[0] == '-') {
      std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
      std::string value = "true";
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name == "v" || name == "version") {
        if (value == "true" || value == "1") out.version = true;
        else if (value != "false" && value != "0") out.failure = "invalid boolean value \"" + value + "\" for -" + name;
        continue;
      }
      out.failure = "flag provided but not defined: -" + name;
      return out;
    }
    // Flags end at the first modality name.
    flagsDone = true;
    out.modalities.push_back(arg);
  }
  if (std::find(out.modalities.begin(), out.modalities.end(), "all") != out.modalities.end()) {
    out.modalities = kAllModalities;
  } else if (std::find(out.modalities.begin(), out.modalities.end(), "all-motor") != out.modalities.end()) {
    out.modalities = kAllModalities;
    out.modalities.push_back("motor");
  }
  return out;
}

std::string ListText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

std::unique_ptr<google::protobuf::Message> SampleMotor(const KeyboardControl& keys) {
  auto sample = std::make_unique<qox::data::MotorSample>();
  sample->set_workspacereceived(true);
  auto* velocity = sample->mutable_locomotion();
  auto* t = velocity->mutable_translationalvelocity();
  t->set_x(keys.mMoveForward ? 1.0f : keys.mMoveBackward ? -1.0f : 0.0f);
  t->set_y(keys.mMoveLeft ? 1.0f : keys.mMoveRight ? -1.0f : 0.0f);
  t->set_z(keys.mMoveUp ? 1.0f : keys.mMoveDown ? 0.0f : 0.5f);
  auto* r = velocity->mutable_rotationalvelocity();
  r->set_x(0);
  r->set_y(0);
  r->set_z(keys.mRotateLeft ? 1.0f : keys.mRotateRight ? -1.0f : 0.0f);
  return sample;
}

std::unique_ptr<google::protobuf::Message> SampleEmotion() {
  auto sample = std::make_unique<qox::data::StringSample>();
  sample->set_data("angry");
  return sample;
}

std::unique_ptr<google::protobuf::Message> SampleSpeech() {
  auto sample = std::make_unique<qox::data::StringSample>();
  sample->set_data("Robots will dominate this world");
  return sample;
}

std::unique_ptr<google::protobuf::Message> SampleVoice() {
  auto sample = std::make_unique<qox::data::AudioSample>();
  sample->set_channels(1);
  sample->set_samplerate(16000);
  sample->set_numsamples(1000);
  sample->set_compression(qox::data::AudioSample::RAW);
  return sample;
}

std::unique_ptr<google::protobuf::Message> SampleControl(DriverState& state) {
  if (!state.keyboard.mChangeCamSetFlag.exchange(false)) return nullptr;
  state.cameraSet = state.cameraSet + 1 > 2 ? 0 : state.cameraSet + 1;
  Log("{{{}}}", state.cameraSet);
  std::string json;
  try {
    json = nlohmann::json{{"camera_set", state.cameraSet}}.dump();
  } catch (const std::exception&) {
    Log("Error marshalling control struct");
    return nullptr;
  }
  Log("{}", json);
  auto sample = std::make_unique<qox::data::StringSample>();
  sample->set_data(json);
  return sample;
}

void ExternalSetModalityLoop(DriverState& state, const std::string& robotId, const std::string& name, bool openOnly,
                             int32_t dataType, const SampleMaker& maker, float rate) {
  const std::chrono::nanoseconds interval = GetThrottle(rate);
  if (interval.count() <= 0) {
    Log("Could not start set modality loop. Throttle calculation error");
    return;
  }
  Ticker ticker(interval);
  qox::sdk::OpenModalityProto open;
  open.set_modalityname(name);
  OpenOrDie(state, robotId, open);
  if (openOnly) return;

  while (ticker.Wait(state.stop)) {
    std::unique_ptr<google::protobuf::Message> sample = maker();
    if (!sample) continue;
    const std::string bytes = sample->SerializeAsString();
    CMessage reply = SetModalityGo(robotId.c_str(), name.c_str(), dataType, AsCMessage(bytes));
    qox::common::Error answer;
    bool failed = false;
    if (auto failure = ParseReply(reply, answer)) {
      Log("Error parsing return: {}", *failure);
      failed = true;
    } else if (!Succeeded(answer)) {
      Log("Error setting modality : {}", answer.ShortDebugString());
      failed = true;
    }
    if (failed && state.stop.WaitFor(kSetFailurePause)) return;
  }
}

void GetLoop(DriverState& state, const std::string& robotId, const std::string& name) {
  qox::sdk::OpenModalityProto open;
  open.set_modalityname(name);
  open.set_fps(kGetFps);
  OpenOrDie(state, robotId, open);
  Log("{} Modality opened", name);

  orvane_perf::FpsLagTracker tracker;
  tracker.Initialise(name, "GetModality Interface", "", nullptr);

  // Views of "vision", made, shown and closed on this thread only (the
  // window system ties each window to the thread that made it).
  std::vector<std::unique_ptr<orvane_utils::CVView>> views;
  std::optional<size_t> viewCount;
  // The frame on screen: the views borrow its bytes until the next one.
  std::unique_ptr<google::protobuf::Message> shown;
  bool reportedWrongType = false;
  int parsed = 0;

  while (!state.stop.Requested()) {
    CMessage reply = GetModalityGo(robotId.c_str(), name.c_str(), 1);
    qox::sdk::GetModalityProto answer;
    if (ParseReply(reply, answer)) {
      state.stop.WaitFor(kRetryPause);
      continue;
    }
    if (parsed < kSkippedAnswers) {
      ++parsed;
      continue;
    }
    if (answer.has_error() && !answer.error().success()) {
      state.stop.WaitFor(kRetryPause);
      continue;
    }
    auto [decoded, err] = orvane_msgs::DecodeData(answer.sample().data_type(), answer.sample().data());
    if (orvane_error::IsFailure(err) || !decoded) {
      state.stop.WaitFor(kRetryPause);
      continue;
    }
    if (name == "vision") {
      const auto* images = dynamic_cast<const qox::data::ImageSamples*>(decoded.get());
      if (images == nullptr) {
        // A robot sending something else on "vision": nothing to show.
        if (!reportedWrongType) Log("vision sample is not an image list; not shown");
        reportedWrongType = true;
      } else {
        if (!viewCount) {
          viewCount = static_cast<size_t>(images->samples_size());
          views.resize(*viewCount);
        }
        // A later sample may carry fewer images than the first.
        const size_t n = std::min(*viewCount, static_cast<size_t>(images->samples_size()));
        for (size_t j = 0; j < n; ++j) {
          const auto& image = images->samples(static_cast<int>(j));
          if (image.data().empty()) continue;
          if (views[j]) views[j]->Display(images, static_cast<int>(j));
          else views[j] = orvane_utils::NewCVView(image.source(), static_cast<int>(j)).first;
        }
        shown = std::move(decoded);
      }
    }
    tracker.Increment(-1);
  }
  orvane_utils::CloseAllViews(views);
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine command = ParseCommandLine(args);
  if (!command.failure.empty()) {
    std::fprintf(stderr, "%s\nUsage of %s:\n  -v\t%s\n  -version\n    \t%s\n", command.failure.c_str(),
                 argc > 0 ? argv[0] : "qox_driver", kUsage, kUsage);
    return 2;
  }
  if (command.version) {
    std::printf("%s\n", VersionGo());
    return 0;
  }

  // Before any thread exists, so every thread inherits the mask and only the
  // watcher takes the signals.
  SignalWatcher::BlockSignals();
  DriverState state;
  std::atomic<Phase> phase{Phase::Starting};
  SignalWatcher watcher(state, phase);

  // The failures below end the run before a robot is connected: close the
  // client (its log and cloud connection) and leave with status -1.
  auto leave = [&](int status) {
    capi::TheClient().CloseClientInterface();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  };

  const std::vector<std::string>& modalities = command.modalities;
  Log("Running with the following modalities: {}", ListText(modalities));
  auto wanted = [&](const std::string& name) {
    return std::find(modalities.begin(), modalities.end(), name) != modalities.end();
  };

  qox::sdk::SetupClientProto setup;
  setup.set_logdir(kApplicationId);
  auto* audio = setup.mutable_audio_params();
  audio->add_backends("alsa");
  audio->set_samplerate(16000);
  audio->set_channels(1);
  audio->set_sizeinframes(true);
  audio->set_transmitrate(25);
  setup.set_latencylogging(true);
  SetupGo(AsCMessage(setup.SerializeAsString()));

  qox::sdk::LoginProto login;
  login.set_systraylogin(true);
  {
    qox::common::Error answer;
    const auto failure = ParseReply(LoginUserGo(AsCMessage(login.SerializeAsString())), answer);
    if (failure || !Succeeded(answer)) {
      Log("{}", failure.value_or(""));
      Log("{}", answer.description());
      leave(-1);
    }
  }

  qox::sdk::GetRobotsProtoRequest robotsRequest;
  robotsRequest.set_getlocal(true);
  robotsRequest.set_getremote(true);
  robotsRequest.set_systrayrobot(true);
  qox::sdk::GetRobotsProtoReply robots;
  if (ParseReply(GetRobotsGo(AsCMessage(robotsRequest.SerializeAsString())), robots)) leave(-1);
  if (robots.has_localsearcherror() && !robots.localsearcherror().success())
    Log("Local Search Error: {}", robots.localsearcherror().ShortDebugString());
  if (robots.has_remotesearcherror() && !robots.remotesearcherror().success())
    Log("Remote Search Error: {}", robots.remotesearcherror().ShortDebugString());
  if (robots.robots().empty()) {
    Log("No robots received");
    leave(-1);
  }

  const qox::robot::Robot& robot = robots.robots(0);
  Log("{}", robot.ShortDebugString());
  qox::sdk::ChosenRobotProto chosen;
  *chosen.mutable_chosenone() = robot;
  {
    qox::common::Error answer;
    const auto failure = ParseReply(ConnectGo(AsCMessage(chosen.SerializeAsString())), answer);
    if (failure || !Succeeded(answer)) {
      Log("Connect to robot failed: {}", failure ? *failure : answer.description());
      leave(-1);
    }
  }
  phase = Phase::Running;

  const std::string robotId = robot.robot_id();
  std::list<std::thread> tasks;
  std::thread keyboardTask = Task("Keyboard task", [&] { state.keyboard.Start(state.stop); });

  auto setLoop = [&](const std::string& name, bool openOnly, DataMessage::DataType type, SampleMaker maker,
                     float rate) {
    tasks.push_back(Task("Set modality loop", [&state, robotId, name, openOnly, type, maker, rate] {
      ExternalSetModalityLoop(state, robotId, name, openOnly, type, maker, rate);
    }));
  };
  for (const char* name : {"proprioception", "haptics", "vision", "audition", "voice", "motor", "speech", "emotion"}) {
    const std::string n = name;
    if (!wanted(n)) continue;
    if (n == "voice") {
      setLoop(n, true, DataMessage::AUDIO, SampleVoice, 10);
    } else if (n == "motor") {
      // Holds the main thread for good; the process ends by a signal.
      phase = Phase::Motor;
      ExternalSetModalityLoop(
          state, robotId, n, false, DataMessage::MOTOR, [&state] { return SampleMotor(state.keyboard); }, 20);
      // Only a rate that gives no interval comes back here; like the loop
      // itself, main then never goes on.
      for (;;) pause();
    } else if (n == "speech") {
      setLoop(n, false, DataMessage::STRING, SampleSpeech, 1);
    } else if (n == "emotion") {
      setLoop(n, false, DataMessage::STRING, SampleEmotion, 1);
    } else {
      tasks.push_back(Task("Get modality loop", [&state, robotId, n] { GetLoop(state, robotId, n); }));
    }
  }
  state.cameraSet = 0;
  if (wanted("control")) setLoop("control", false, DataMessage::STRING, [&state] { return SampleControl(state); }, 2);

  state.stop.WaitFor(kRunTime);
  state.stop.Request();
  for (auto& t : tasks) t.join();
  DisconnectGo(robotId.c_str());
  capi::TheClient().CloseClientInterface();
  keyboardTask.join();
  // Every thread is joined and the client closed. The window system's
  // objects belong to the vision loop's thread, which has ended; tearing them
  // down from main at exit only draws complaints, so leave without it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace qox_driver

#ifndef QOX_DRIVER_NO_MAIN
int main(int argc, char** argv) { return qox_driver::Main(argc, argv); }
#endif
