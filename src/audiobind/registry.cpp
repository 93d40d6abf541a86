/*
 * Builds the shared state on first use; a looked-up entry's shared pointers keep its procedures
 * alive after the lock is released.
 */
#include "audiobind/registry.h"

namespace audiobind::detail {

Registries& registries() {
  static Registries* r = new Registries();
  return *r;
}

std::optional<DeviceEntry> findDevice(uint64_t key) {
  if (key == 0) return std::nullopt;
  Registries& r = registries();
  std::lock_guard lock(r.device);
  auto it = r.devices.find(key);
  if (it == r.devices.end()) return std::nullopt;
  return it->second;
}

}  // namespace audiobind::detail
