#pragma once
// Thread entries. Every thread the library starts goes through StartTask: its
// body runs with SIGPIPE blocked (see orvane_common/no_sigpipe.h), on a thread
// named for ps and debuggers, and whatever it throws is logged and ends only
// the task, never the host process.

#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "orvane_common/no_sigpipe.h"

namespace orvane_diode {

// Where a task's failure line goes. Handed in (orvane_perf::LogLine) because
// the log lives in a package above this one.
using TaskLog = void (*)(std::string_view line);

// How a failure line goes on after the task's name: before the reason, and
// when there is none.
struct FailureWords {
  const char* withReason;
  const char* withoutReason;
};
inline constexpr FailureWords kFailed{" failed: ", " failed"};

// Logs "<what> failed: <reason>", or "<what> failed" when there is no reason
// (in other `words` where given).
void LogFailure(TaskLog log, std::string_view what, const char* reason, FailureWords words = kFailed) noexcept;

// Names the calling thread; Linux keeps the first 15 characters.
void NameThread(const std::string& name);

// Joins `t`, or detaches it when the caller is `t` itself (a task that ends
// its own owner), which a join would deadlock on. Nothing for an empty `t`.
void JoinOrDetach(std::thread& t);

// Runs `body`; what it throws is logged as "<what> failed: <reason>" ("<what>
// failed" for something that is no std::exception; in other `words` where
// given) and goes no further. False when `body` threw.
template <typename Body>
bool Guard(std::string_view what, TaskLog log, Body&& body, FailureWords words = kFailed) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    LogFailure(log, what, e.what(), words);
  } catch (...) {
    LogFailure(log, what, nullptr, words);
  }
  return false;
}

// A thread named `name` that runs `body` guarded, its failures logged under
// `what`.
template <typename Body>
std::thread StartTask(std::string name, std::string what, TaskLog log, Body&& body) {
  return std::thread(
      [name = std::move(name), what = std::move(what), log, body = std::forward<Body>(body)]() mutable {
        orvane_common::BlockSigpipe();
        NameThread(name);
        Guard(what, log, body);
      });
}

// As above, its failures logged under the thread's name.
template <typename Body>
std::thread StartTask(std::string name, TaskLog log, Body&& body) {
  std::string what = name;
  return StartTask(std::move(name), std::move(what), log, std::forward<Body>(body));
}

// As StartTask, for a body that takes the stop token of the std::jthread it
// runs on, which asks it to stop and joins it when destroyed.
template <typename Body>
std::jthread StartStoppableTask(std::string name, TaskLog log, Body&& body) {
  return std::jthread([name = std::move(name), log, body = std::forward<Body>(body)](std::stop_token stop) mutable {
    orvane_common::BlockSigpipe();
    NameThread(name);
    Guard(name, log, [&] { body(stop); });
  });
}

}  // namespace orvane_diode
