/*
 * Passes the client's fixed name, version and build texts to orvane::Version, returning its
 * result.
 */
#include "capi/version.h"

#include "orvane/gui_functions.h"

namespace capi {

std::string Version() {
  return orvane::Version("QOX Client", "v4.3.0.2831", "v4.5.3.1953", "v1.1.57", "2025-05-11T22:49:53-BST",
                         "webrtc_tcp_multicast_video_audio_opencv");
}

}  // namespace capi
