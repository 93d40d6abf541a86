#pragma once
// The driver program's keyboard task: key presses in a raw terminal become
// motion flags that the motor and control sample makers read.

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace qox_driver {

// Ends the driver's loops: Request wakes every WaitUntil at once.
class StopSignal {
 public:
  void Request() {
    {
      std::lock_guard lock(mMutex);
      mStopped = true;
    }
    mChanged.notify_all();
  }
  bool Requested() const {
    std::lock_guard lock(mMutex);
    return mStopped;
  }
  // Waits until the time or a stop request; true when stopped.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> until) const {
    std::unique_lock lock(mMutex);
    return mChanged.wait_until(lock, until, [this] { return mStopped; });
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }

 private:
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  bool mStopped = false;
};

// Keys the task tells apart.
enum class Key { Other, Space, Up, Down, Left, Right, Char };
struct KeyEvent {
  Key key = Key::Other;
  char ch = 0;  // for Key::Char
};

// Splits terminal bytes into key events: arrows arrive as ESC [ A..D.
// Bytes of an escape sequence cut at the end of `bytes` are kept for the next
// call.
class KeyDecoder {
 public:
  void Feed(std::string_view bytes, std::deque<KeyEvent>& out);

 private:
  std::string mPending;
};

// Motion flags. The keyboard task writes them, the sample makers read each
// once per tick; every flag is atomic on its own, as nothing needs two flags
// to agree.
struct KeyboardControl {
  std::atomic<bool> mMoveForward{false};
  std::atomic<bool> mMoveBackward{false};
  std::atomic<bool> mMoveLeft{false};
  std::atomic<bool> mMoveRight{false};
  std::atomic<bool> mMoveUp{false};
  std::atomic<bool> mMoveDown{false};
  std::atomic<bool> mRotateLeft{false};
  std::atomic<bool> mRotateRight{false};
  std::atomic<bool> mLookLeft{false};
  std::atomic<bool> mLookRight{false};
  std::atomic<bool> mLookUp{false};
  std::atomic<bool> mLookDown{false};
  std::atomic<bool> mChangeCamSetFlag{false};

  // The keyboard task: raw terminal, one key event per 50 ms tick, until
  // `stop`. Without a terminal on standard input it logs once and returns.
  void Start(const StopSignal& stop);
  // Sets the flags for one key event.
  void Apply(const KeyEvent& event);
  // Puts the terminal back as the task found it; safe from any thread, and to
  // repeat (the exit paths call it).
  void RestoreTerminal();

 private:
  std::mutex mTerminalMutex;
  std::optional<termios> mSavedTerminal;
};

}  // namespace qox_driver
