#pragma once
// Owning references to GLib objects for the package's headers, which stay free
// of GStreamer (see rtc_gst.h): the release is defined where GLib is included.

#include <memory>

typedef struct _GstPromise GstPromise;

namespace orvane_transport::gst {

// Releases one reference (g_object_unref); null is allowed.
struct ObjectUnref {
  void operator()(void* p) const;
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// Releases one reference of a promise (gst_promise_unref); null is allowed.
struct PromiseUnref {
  void operator()(GstPromise* p) const;
};
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;

}  // namespace orvane_transport::gst
