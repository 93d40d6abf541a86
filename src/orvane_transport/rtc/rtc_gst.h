#pragma once
// GStreamer plumbing shared by the WebRTC sources of this package. Included by
// .cpp files only: the package's headers stay free of GStreamer, so users of
// the package need none of its include paths.

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "orvane_error/error.h"
#include "orvane_error/failure.h"
#include "orvane_transport/rtc/rtc_ref.h"

namespace orvane_transport::gst {

// Objects of ours that GLib frees or calls back on the stack's threads are
// ordered by GLib's reference counts and locks, which ThreadSanitizer cannot
// see (uninstrumented futexes and atomics). HandOver before giving such an
// object to GLib and TakeOver where GLib gives it back declare that order.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void HandOver(const void* p) { __tsan_release(const_cast<void*>(p)); }
inline void TakeOver(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
#else
inline void HandOver(const void*) {}
inline void TakeOver(const void*) {}
#endif

// gst_init once per process. Failure: the reason, for Code::PeerConnectionFailed.
orvane_error::Failure EnsureInit();

struct BytesUnref {
  void operator()(GBytes* b) const {
    if (b != nullptr) g_bytes_unref(b);
  }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<gchar, GFree>;

// User data of a signal handler: the handler locks the mutex and copies the
// target, so a handler still running on the stack's thread after it was
// disconnected finds nothing rather than a freed object, and the lock gives
// ThreadSanitizer (which cannot see GLib's own futex locks) the ordering
// between the thread that connected and the stack's thread.
template <typename T>
struct SignalTarget {
  explicit SignalTarget(std::weak_ptr<T> t) {
    std::lock_guard lock(mMutex);
    mTarget = std::move(t);
  }
  std::shared_ptr<T> Get() {
    TakeOver(this);
    std::lock_guard lock(mMutex);
    return mTarget.lock();
  }
  std::mutex mMutex;
  std::weak_ptr<T> mTarget;

  static void Destroy(gpointer data, GClosure*) {
    TakeOver(data);
    delete static_cast<SignalTarget*>(data);
  }
};

// Connects `callback` with a SignalTarget that GLib frees when the handler goes.
template <typename T>
gulong Connect(gpointer instance, const char* signal, GCallback callback, std::weak_ptr<T> target) {
  auto* data = new SignalTarget<T>(std::move(target));
  HandOver(data);
  return g_signal_connect_data(instance, signal, callback, data, &SignalTarget<T>::Destroy, GConnectFlags(0));
}

}  // namespace orvane_transport::gst
