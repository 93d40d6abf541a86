/*
 * Releases GLib objects and promises through deleters that accept null, and starts GStreamer once
 * for the process.
 */
#include "orvane_transport/rtc/rtc_gst.h"

namespace orvane_transport::gst {

void ObjectUnref::operator()(void* p) const {
  if (p != nullptr) g_object_unref(p);
}

void PromiseUnref::operator()(GstPromise* p) const {
  if (p != nullptr) gst_promise_unref(p);
}

orvane_error::Failure EnsureInit() {
  static std::once_flag once;
  static orvane_error::Failure failure;
  // The first outcome is kept, so a failed start is reported again on later calls, not retried.
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      ErrorPtr error(raw);
      failure = std::string("cannot start GStreamer: ") + (error ? error->message : "unknown reason");
    }
  });
  return failure;
}

}  // namespace orvane_transport::gst
