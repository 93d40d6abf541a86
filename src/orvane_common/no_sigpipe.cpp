/*
 * Blocks SIGPIPE per thread through the signal mask, and lets a guard remove a signal raised
 * during its life.
 */
#include "orvane_common/no_sigpipe.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace orvane_common {

namespace {
sigset_t PipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

void BlockSigpipe() {
  const sigset_t set = PipeSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // Read before any write under the guard, so the destructor can tell an older signal from a new
  // one.
  mWasPending = sigismember(&pending, SIGPIPE) == 1;
  const sigset_t set = PipeSet();
  pthread_sigmask(SIG_BLOCK, &set, &mOldMask);
}

SigpipeGuard::~SigpipeGuard() {
  if (!mWasPending) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      // A write here raised it: take it now, without waiting.
      const sigset_t set = PipeSet();
      const timespec none{0, 0};
      int rc;
      do {
        // The zero timeout makes this a poll; only an interruption repeats it.
        rc = sigtimedwait(&set, nullptr, &none);
      } while (rc < 0 && errno == EINTR);
    }
  }
  // Must come last: unblocking with the signal still pending would deliver it.
  pthread_sigmask(SIG_SETMASK, &mOldMask, nullptr);
}

}  // namespace orvane_common
