#include "orvane_video/avutil/avutil.h"

extern "C" {
#include <libavutil/error.h>

using orvane_error::Code;
}

namespace orvane_video::avutil {
namespace {
// av_strerror's buffer; FFmpeg's own texts fit with room to spare.
constexpr size_t kErrorTextSize = 64;
}  // namespace

std::string error2string(int code) {
  char buffer[kErrorTextSize] = {};
  av_strerror(code, buffer, sizeof buffer);
  return std::string(buffer);
}

orvane_error::Error ErrorFromCode(int code) {
  if (code >= 0) return nullptr;
  return orvane_error::WrapCustom(Code::Uncoded, error2string(code));
}

}  // namespace orvane_video::avutil
