#pragma once
// Keeping SIGPIPE away from the host process. A write to a socket or pipe
// whose reader has gone raises SIGPIPE in the writing thread, and its default
// action ends the whole host. The library never changes the process's signal
// handling (that belongs to the host); instead its sockets are written with
// MSG_NOSIGNAL, its own threads start with SIGPIPE blocked (every one starts
// through orvane_diode::StartTask), and writes that can only be made with
// write() (standard output and error) run under a SigpipeGuard, on whichever
// thread makes them.

#include <signal.h>

namespace orvane_common {

// Blocks SIGPIPE for the calling thread; threads it starts inherit the mask.
void BlockSigpipe();

// Blocks SIGPIPE on this thread for the guard's life. On leaving, a SIGPIPE
// raised meanwhile is taken off the thread's pending set (so it is never
// delivered) and the thread's previous mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t mOldMask;
  bool mWasPending = false;  // pending before: not ours to take away
};

}  // namespace orvane_common
