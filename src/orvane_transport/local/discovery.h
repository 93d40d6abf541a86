#pragma once
// Local-network discovery by UDP multicast. One search sends a probe datagram to
// a multicast group on every network interface at a fixed interval for a limited
// time, while a listener collects what other hosts send to the same group and
// port: the first datagram from each sender address is that sender's answer.
//
// Threads: LocalDiscover runs on the caller's thread, which sends the probes and
// blocks for the whole search; one listener thread per search receives. The
// listener is stopped and joined, and both sockets closed, before LocalDiscover
// returns, so `Notify` never runs after that.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvane_error/error.h"

namespace orvane_transport {

enum class IPVersion : int { Unset = 0, V4 = 4, V6 = 6 };

// Stops a running search at its next tick. Each Signal is one stop request,
// taken by one search.
class StopSignal {
 public:
  void Signal() { mPending.fetch_add(1); }
  bool TryTake() {
    int n = mPending.load();
    while (n > 0) {
      if (mPending.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<int> mPending{0};
};

struct LocalDiscovered {
  std::string Address;  // the sender's IP address, IPv6 link-local with its zone ("fe80::1%eth0")
  std::string Payload;  // the first datagram received from it
};

// Zero and empty fields take the defaults named.
struct DiscoverySettings {
  int Limit = 0;                          // stop once this many senders answered; <= 0: no limit
  std::string Port;                       // decimal; default "9999"
  std::string MulticastAddress;           // default 239.255.255.250 (IPv4) or ff02::c (IPv6)
  std::string Payload;                    // the probe; default "hi"
  std::chrono::milliseconds Delay{0};     // between probes; default 1 s (also for negative values)
  std::chrono::milliseconds TimeLimit{0}; // whole search; default 10 s; negative: no limit
  std::shared_ptr<StopSignal> StopChan;   // default: one nothing signals
  bool AllowSelf = false;                 // keep datagrams from this machine's own addresses
  bool DisableBroadcast = false;          // only listen
  ::orvane_transport::IPVersion IPVersion = ::orvane_transport::IPVersion::Unset;  // default IPv4
  // Called on the listener thread for every accepted datagram (not only the
  // first per sender), outside the search's lock.
  std::function<void(const LocalDiscovered&)> Notify;
};

// Largest UDP payload received whole.
inline constexpr size_t kDiscoveryDatagramBytes = 66507;
// Probes reach the local network and one router beyond.
inline constexpr int kDiscoveryTtl = 2;

// One search: the first datagram of every sender, in no particular order. An
// invalid group address or port, no interface list or no sending socket is a
// failure (Code::Uncoded, nothing sent); per-interface failures are skipped silently.
std::pair<std::vector<LocalDiscovered>, orvane_error::Error> LocalDiscover(DiscoverySettings settings);

// This machine's addresses as the listener compares senders: "localhost",
// "127.0.0.1", "::1", and every interface address as text and as
// "<text>%<interface>".
std::set<std::string> GetLocalIPs();

}  // namespace orvane_transport
