/*
 * Turns bytes typed in a terminal into motion flags. Start puts the terminal in raw mode, then
 * polls and reads it; KeyDecoder cuts the bytes into events, and Apply turns one event per tick
 * into flags that other threads may read. The settings found at the start are kept under a mutex,
 * so that either the end of the task or another thread can put them back through RestoreTerminal.
 */
#include "capi/keyboard_controller.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "orvane_perf/log.h"

namespace qox_driver {
namespace {

using orvane_perf::Log;

// Key events waiting beyond this many are dropped: a held key must not queue
// up seconds of motion.
constexpr size_t kKeyBufferSize = 10;
// One key event is taken per tick (the 20 Hz of the motor loop).
constexpr std::chrono::milliseconds kKeyTick{50};
// How often a wait for a key looks at the stop signal.
constexpr int kKeyPollMs = 50;

constexpr char kEscape = 0x1b;

}  // namespace

// Works on the kept bytes plus the new ones, so a sequence may be split anywhere. "ESC [ A w ESC"
// gives Up and w and keeps the last ESC; a following "[D" completes it as Left.
void KeyDecoder::Feed(std::string_view bytes, std::deque<KeyEvent>& out) {
  mPending.append(bytes);
  size_t i = 0;
  while (i < mPending.size()) {
    const char c = mPending[i];
    if (c == kEscape) {
      if (i + 1 >= mPending.size()) break;  // wait for the rest
      if (mPending[i + 1] != '[') {
        // Only the ESC is used up; the byte after it is looked at again as a key of its own.
        out.push_back({Key::Other, 0});
        ++i;
        continue;
      }
      if (i + 2 >= mPending.size()) break;
      const char final = mPending[i + 2];
      Key key = Key::Other;
      switch (final) {
        case 'A': key = Key::Up; break;
        case 'B': key = Key::Down; break;
        case 'C': key = Key::Right; break;
        case 'D': key = Key::Left; break;
        default: break;
      }
      out.push_back({key, 0});
      i += 3;
      continue;
    }
    out.push_back(c == ' ' ? KeyEvent{Key::Space, 0} : KeyEvent{Key::Char, c});
    ++i;
  }
  // On a break, i still points at the ESC of the unfinished sequence, so just the finished part is
  // removed.
  mPending.erase(0, i);
}

void KeyboardControl::Apply(const KeyEvent& event) {
  // Stays 0 for arrows and Space, which sends all four motion pairs below into their clearing
  // branch.
  const char ch = event.key == Key::Char ? event.ch : 0;
  switch (event.key) {
    // The only key that clears both look axes. An arrow changes its own axis, so up and left can
    // be set together.
    case Key::Space:
      mLookUp = mLookDown = mLookLeft = mLookRight = false;
      break;
    case Key::Down:
      mLookDown = true;
      mLookUp = false;
      Log("Look down");
      break;
    case Key::Up:
      mLookUp = true;
      mLookDown = false;
      Log("Look up");
      break;
    case Key::Right:
      mLookRight = true;
      mLookLeft = false;
      Log("Look right");
      break;
    case Key::Left:
      mLookLeft = true;
      mLookRight = false;
      Log("Look left");
      break;
    default:
      break;
  }
  // Motion lasts until the next key event: any other key clears each pair.
  if (ch == 'a') {
    mRotateLeft = true;
    mRotateRight = false;
    Log("Rotate Left");
  } else if (ch == 'd') {
    mRotateRight = true;
    mRotateLeft = false;
    Log("Rotate GetRight");
  } else {
    mRotateLeft = mRotateRight = false;
  }
  if (ch == 's') {
    mMoveBackward = true;
    mMoveForward = false;
    Log("Moving backwards");
  } else if (ch == 'w') {
    mMoveForward = true;
    mMoveBackward = false;
    Log("Moving forward");
  } else {
    mMoveForward = mMoveBackward = false;
  }
  if (ch == 'e') {
    mMoveRight = true;
    mMoveLeft = false;
    Log("Moving GetRight");
  } else if (ch == 'q') {
    mMoveLeft = true;
    mMoveRight = false;
    Log("Moving Left");
  } else {
    mMoveLeft = mMoveRight = false;
  }
  if (ch == 'c') {
    mMoveDown = true;
    mMoveUp = false;
    Log("Moving down");
  } else if (ch == 'z') {
    mMoveUp = true;
    mMoveDown = false;
    Log("Moving up");
  } else {
    mMoveUp = mMoveDown = false;
  }
}

void KeyboardControl::RestoreTerminal() {
  // Emptying the saved settings under the lock makes the restore happen once, however many callers
  // arrive.
  std::lock_guard lock(mTerminalMutex);
  if (!mSavedTerminal) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &*mSavedTerminal);
  mSavedTerminal.reset();
}

void KeyboardControl::Start(const StopSignal& stop) {
  try {
    if (!::isatty(STDIN_FILENO)) {
      Log("Keyboard control is off: standard input is not a terminal");
      return;
    }
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
      Log("Keyboard control is off: {}", std::strerror(errno));
      return;
    }
    // Raw input without echo; ISIG stays on so Ctrl-C still interrupts.
    termios raw = saved;
    // Without ICANON keys arrive at once and not after Enter. Without IXON, Ctrl-S and Ctrl-Q come
    // through as bytes instead of pausing output.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    // With both at 0 a read never blocks; the waiting is left to poll, whose timeout lets the loop
    // see a stop.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    {
      // Held over the change and the saving, so a RestoreTerminal on another thread cannot run
      // between them, find nothing saved and leave the terminal raw.
      std::lock_guard lock(mTerminalMutex);
      if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        Log("Keyboard control is off: {}", std::strerror(errno));
        return;
      }
      mSavedTerminal = saved;
    }
    // Puts the terminal back on every way out from here on, exceptions included.
    struct Restore {
      KeyboardControl& mControl;
      ~Restore() { mControl.RestoreTerminal(); }
    } restore{*this};

    KeyDecoder decoder;
    std::deque<KeyEvent> events;
    auto nextTick = std::chrono::steady_clock::now();
    while (!stop.Requested()) {
      // Wait for one key event.
      while (events.empty() && !stop.Requested()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, kKeyPollMs);
        if (ready < 0 && errno == EINTR) continue;
        // A hangup with input still waiting is not the end yet: the remaining bytes are read
        // first.
        if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN))) {
          Log("Keyboard control ended: the terminal cannot be read");
          return;
        }
        if (ready == 0) continue;
        char buf[64];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          Log("Keyboard control ended: the terminal cannot be read");
          return;
        }
        // The queue is empty before each read, and what goes over 10 is dropped from the back, so
        // the oldest keys stay. Ten events at 50 ms each are at most half a second of queued
        // motion.
        decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), events);
        while (events.size() > kKeyBufferSize) events.pop_back();
      }
      // The inner loop ends without an event only when a stop was requested.
      if (events.empty()) break;
      Apply(events.front());
      events.pop_front();
      // Say the tick stands at 0 and a key comes at 120 ms: 50 lies in the past, so the tick moves
      // to 120 and there is no wait. A second queued event is applied right away, and the next
      // wait lasts until 170.
      nextTick += kKeyTick;
      const auto now = std::chrono::steady_clock::now();
      if (nextTick < now) nextTick = now;  // ticks missed while waiting for a key are dropped
      if (stop.WaitUntil(nextTick)) break;
    }
  } catch (const std::exception& e) {
    Log("Keyboard task failed: {}", e.what());
  } catch (...) {
    Log("Keyboard task failed");
  }
}

}  // namespace qox_driver
