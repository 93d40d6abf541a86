#pragma once
// FFmpeg status codes as texts.

#include <string>

#include "orvane_error/error.h"

namespace orvane_video::avutil {

// FFmpeg's description of a status code (av_strerror; at most 63 characters).
std::string error2string(int code);

// None for a code of 0 or above; otherwise a failure record (Code::Uncoded) whose text
// is FFmpeg's description of the code. Callers quote the text in their own
// records.
orvane_error::Error ErrorFromCode(int code);

}  // namespace orvane_video::avutil
