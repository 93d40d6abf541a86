#pragma once
// The driver program: logs in with the hub's stored login, connects to the
// first robot listed and runs a loop per modality named on its command line.
// It calls the library's exports as a host would. Declarations shared with
// its tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "capi/keyboard_controller.h"

namespace qox_driver {

// Modalities of "all"; "all-motor" adds "motor".
inline const std::vector<std::string> kAllModalities{"vision", "proprioception", "audition",
                                                      "voice",  "emotion",        "speech"};

// One second divided by the rate truncated to a whole number; zero or less
// when the rate is below 1 (no loop can run at it).
std::chrono::nanoseconds GetThrottle(float rate);

// What the command line asks for.
struct CommandLine {
  bool version = false;
  std::vector<std::string> modalities;
  std::string failure;  // an unknown flag; the usage text follows it
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);
// "[a b c]"
std::string ListText(const std::vector<std::string>& names);

// Shared by the loops of one run.
struct DriverState {
  KeyboardControl keyboard;
  int cameraSet = 0;  // touched only by the control loop's maker
  StopSignal stop;
};

using SampleMaker = std::function<std::unique_ptr<google::protobuf::Message>()>;

std::unique_ptr<google::protobuf::Message> SampleMotor(const KeyboardControl& keys);
std::unique_ptr<google::protobuf::Message> SampleEmotion();
std::unique_ptr<google::protobuf::Message> SampleSpeech();
std::unique_ptr<google::protobuf::Message> SampleVoice();
std::unique_ptr<google::protobuf::Message> SampleControl(DriverState& state);

// The set loop: opens the modality, then (unless openOnly) sends one made
// sample per tick until the stop signal. A rate that gives no interval logs
// and returns at once.
void ExternalSetModalityLoop(DriverState& state, const std::string& robotId, const std::string& name, bool openOnly,
                             int32_t dataType, const SampleMaker& maker, float rate);
// The get loop: opens the modality at 30 fps and reads it until the stop
// signal; "vision" samples are shown in debug views.
void GetLoop(DriverState& state, const std::string& robotId, const std::string& name);

int Main(int argc, char** argv);

}  // namespace qox_driver
