#pragma once
// A context's state behind the Context handle, shared by the context's own
// functions and InitDevice, which opens its devices on the context's back end.

#include <RtAudio.h>

#include <cstdint>
#include <memory>

#include "audiobind/audiobind.h"

namespace audiobind {

struct ContextState {
  uint64_t key = 0;
  Backend backend = Backend::alsa;
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  ContextConfig config;
  std::unique_ptr<RtAudio> lister;  // guarded by the listing lock; none after Uninit
};

}  // namespace audiobind
