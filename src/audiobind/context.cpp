// Contexts: the choice of back end, device listing and the log procedure.

#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "audiobind/audiobind.h"
#include "audiobind/context_state.h"
#include "audiobind/registry.h"
#include "audiobind/rt_call.h"

namespace audiobind {

using detail::Collected;
using detail::deliver;
using detail::Operation;
using detail::registries;
using detail::RtMessage;
using detail::runRt;

// A null handle reports alsa, as a fresh ContextState does, so test the handle itself to learn
// whether a context exists.
Backend Context::GetBackend() const { return mState ? mState->backend : Backend::alsa; }
uint64_t Context::Key() const { return mState ? mState->key : 0; }

// The procedure is held through a shared pointer so that LogCallback can copy the pointer under
// the log lock and make the call after releasing it. Replacing or removing a procedure therefore
// does not wait for a call already under way on another thread.
void Context::SetLogProc(LogProc proc) const {
  if (!mState) return;
  detail::Registries& r = registries();
  std::shared_ptr<const LogProc> shared;
  if (proc) shared = std::make_shared<const LogProc>(std::move(proc));
  std::lock_guard lock(r.log);
  if (shared) {
    r.logProcs[mState->key] = std::move(shared);
  } else {
    r.logProcs.erase(mState->key);
  }
}

std::pair<std::vector<DeviceInfo>, Error> Context::Devices(DeviceType type) const {
  if (!mState) return {{}, errorFromResult(kInvalidArgs)};
  std::vector<DeviceInfo> list;
  Result result = kSuccess;
  Collected collected;
  {
    std::lock_guard lock(registries().listing);
    if (!mState->lister) {
      result = kInvalidOperation;
    } else {
      RtAudio& rt = *mState->lister;
      collected = runRt([&] {
        const unsigned int count = rt.getDeviceCount();
        for (unsigned int i = 0; i < count; ++i) {
          RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
          const uint32_t channels = detail::channelsFor(info, type);
          // Devices that could not be probed, or that have no channels in the wanted direction,
          // are left out, so a position in the list is not an RtAudio device number.
          if (info.probed && channels > 0) list.push_back(detail::toDeviceInfo(info, channels));
        }
      });
    }
  }
  // Messages go out only now, with the listing lock released.
  deliver(mState->key, 0, collected);
  // One failure discards the whole list, including devices gathered before it.
  if (const RtMessage* failure = collected.failure()) result = detail::toResult(failure->type, Operation::List);
  if (result != kSuccess) return {{}, errorFromResult(result)};
  return {std::move(list), nullptr};
}

// Takes the lister away, which is what Devices and InitDevice test; the key, the log procedure and
// open devices stay. The RtAudio object is destroyed on return, after the lock is released. A
// second call finds no lister and succeeds too.
Error Context::Uninit() const {
  if (!mState) return errorFromResult(kInvalidArgs);
  std::unique_ptr<RtAudio> lister;
  {
    std::lock_guard lock(registries().listing);
    lister = std::move(mState->lister);
  }
  return nullptr;
}

AllocatedContext::AllocatedContext(std::unique_ptr<ContextState> state) : Context(state.release()) {}

AllocatedContext::AllocatedContext(AllocatedContext&& other) noexcept : Context(other.mState) {
  other.mState = nullptr;
}

AllocatedContext& AllocatedContext::operator=(AllocatedContext&& other) noexcept {
  if (this != &other) {
    Free();
    mState = other.mState;
    other.mState = nullptr;
  }
  return *this;
}

void AllocatedContext::Free() {
  if (!mState) return;
  // Needs mState for the key, so it must run before the pointer is cleared.
  SetLogProc(nullptr);
  std::unique_ptr<ContextState> state(mState);
  mState = nullptr;
  // Declared after state, so the lock is released before the context's memory goes.
  std::lock_guard lock(registries().listing);  // a listing in progress finishes first
  state->lister.reset();
}

std::pair<AllocatedContext, Error> InitContext(const std::vector<Backend>& backends, const ContextConfig& config,
                                               LogProc log) {
  static const std::vector<Backend> kDefaultOrder = {Backend::pulse, Backend::alsa, Backend::jack};
  std::unique_ptr<ContextState> state;
  try {
    state = std::make_unique<ContextState>();
  } catch (const std::bad_alloc&) {
    return {AllocatedContext(), errorFromResult(kOutOfMemory)};
  }
  state->key = registries().nextKey.fetch_add(1);
  state->config = config;
  AllocatedContext context(std::move(state));
  // Registered before any back end is tried, so the log also gets the messages of those that are
  // passed over.
  context.SetLogProc(std::move(log));

  for (Backend backend : backends.empty() ? kDefaultOrder : backends) {
    const auto api = detail::apiOf(backend);
    if (!api || !detail::compiledIn(*api)) continue;
    std::unique_ptr<RtAudio> rt;
    unsigned int count = 0;
    Collected collected = runRt([&] {
      rt = std::make_unique<RtAudio>(*api);
      rt->showWarnings(false);
      count = rt->getDeviceCount();
    });
    deliver(context.Key(), 0, collected);
    // With {pulse, alsa} and a pulse that lists no device, count is 0 and the loop goes on to
    // alsa.
    if (!rt || collected.failure() || count == 0) continue;
    context.mState->backend = backend;
    context.mState->api = *api;
    context.mState->lister = std::move(rt);
    return {std::move(context), nullptr};
  }
  context.Free();
  return {AllocatedContext(), errorFromResult(kNoBackend)};
}

}  // namespace audiobind
