#pragma once
// The binding's process-wide registries: each context's log procedure and each
// device's receive, send and stop procedures, keyed by handle numbers that are
// never reused (see audiobind.h for the lookup rule).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "audiobind/audiobind.h"

namespace audiobind::detail {

// Shared by a device and its registry entry.
struct DeviceShared {
  std::atomic<bool> running{false};
  // Stop handshake (see stream_callbacks.h): set while a thread stops the stream.
  std::atomic<bool> stopping{false};
  std::mutex stopMtx;
  std::condition_variable stopDone;
  // Worker-side failure count (see stream_callbacks.cpp). Written on the worker
  // only, apart from the reset at start.
  std::atomic<uint32_t> pendingFailures{0};
  std::atomic<uint32_t> failedCallbacks{0};
};

struct DeviceEntry {
  uint64_t contextKey = 0;
  uint32_t channels = 0;
  FormatType format = kFormatUnknown;
  std::shared_ptr<const RecvProc> recv;
  std::shared_ptr<const SendProc> send;
  std::shared_ptr<const StopProc> stop;
  std::shared_ptr<DeviceShared> shared;
};

// The binding's process-wide state: the registries, the listing lock and the
// handle numbers. Never destroyed, since worker threads of devices that a host
// failed to close may still call in while the process exits.
struct Registries {
  // Held for a whole device enumeration.
  std::mutex listing;
  // Guards logProcs. Separate from the listing lock so that a message raised
  // while a listing runs is never held up by it.
  std::mutex log;
  std::unordered_map<uint64_t, std::shared_ptr<const LogProc>> logProcs;
  // Guards devices. Taken for a lookup or an update only, never while a
  // procedure runs.
  std::mutex device;
  std::unordered_map<uint64_t, DeviceEntry> devices;
  // Handle numbers are never reused, so a late callback cannot reach a newer
  // device that happens to live at the same address.
  std::atomic<uint64_t> nextKey{1};
};

Registries& registries();

// A copy of the device's entry, taken under the registry lock; none for key 0
// or a device no longer registered.
std::optional<DeviceEntry> findDevice(uint64_t key);

}  // namespace audiobind::detail
