#include "orvane_diode/task.h"

#include <pthread.h>

namespace orvane_diode {
namespace {

// Linux thread names hold 15 characters and the terminating zero.
constexpr std::size_t kThreadNameLength = 15;

}  // namespace

void LogFailure(TaskLog log, std::string_view what, const char* reason, FailureWords words) noexcept {
  if (log == nullptr) return;
  try {
    std::string line(what);
    if (reason != nullptr) {
      line += words.withReason;
      line += reason;
    } else {
      line += words.withoutReason;
    }
    log(line);
  } catch (...) {
    // Out of memory for the line itself: nothing left to tell it with.
  }
}

void NameThread(const std::string& name) {
  if (name.empty()) return;
  pthread_setname_np(pthread_self(), name.substr(0, kThreadNameLength).c_str());
}

void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace orvane_diode
