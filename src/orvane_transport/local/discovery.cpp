/*
 * Runs one multicast search: probes go out on every listed interface at a fixed interval while a
 * second thread gathers what other hosts send to the same group and port. LocalDiscover first has
 * the settings checked and completed, then opens and joins a sending and a listening socket,
 * starts the listener and enters the probe loop. The two threads share one PeerDiscovery, whose
 * map of answers is guarded by its lock, and an eventfd through which the loop tells the listener
 * to finish. The listener borrows the state, the socket and the eventfd from LocalDiscover's
 * stack, so it has to be joined before that function returns.
 */
#include "orvane_transport/local/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"

namespace orvane_transport {
namespace {

using orvane_error::Code;
using orvane_error::Error;
using orvane_error::WrapCustom;
using Clock = std::chrono::steady_clock;

const char kDefaultPort[] = "9999";
const char kDefaultGroupV4[] = "239.255.255.250";
const char kDefaultGroupV6[] = "ff02::c";
const char kDefaultPayload[] = "hi";
constexpr std::chrono::milliseconds kDefaultDelay{1000};
constexpr std::chrono::milliseconds kDefaultTimeLimit{10000};

// Sole owner of a descriptor, closed on destruction. A move leaves -1 behind, so each descriptor
// is closed once; assignment is ruled out, so an open descriptor can't be overwritten.
class Fd {
 public:
  explicit Fd(int fd = -1) : mFd(fd) {}
  ~Fd() {
    if (mFd >= 0) ::close(mFd);
  }
  Fd(Fd&& o) noexcept : mFd(std::exchange(o.mFd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return mFd; }
  bool ok() const { return mFd >= 0; }

 private:
  int mFd;
};

using NameIndex = std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)>;

// Reads errno, so it has to run before another call can change it. In the returns of OpenSocket
// the text is built before the local Fd closes its socket.
std::string ErrnoText(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The group and port as one socket address.
struct Group {
  // Large enough and suitably aligned for an address of either family; `len` holds the size of the
  // one really stored, which sendto needs.
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

// One search's state. The listener writes `received` under the write lock; the
// limit checks and the final copy read under the read lock.
struct PeerDiscovery {
  DiscoverySettings settings;
  int portNum = 0;
  Group group;
  std::shared_mutex lock;
  // Keyed by the sender's address text, so its size is the number of distinct senders, which is
  // what the limit is compared with.
  std::map<std::string, std::string> received;
};

// Works on its own copy of the settings and stores it in `run` only at the end, after the group
// and port have parsed. The group is parsed first, so if both are bad the error names the group.
Error initialize(DiscoverySettings settings, PeerDiscovery& run) {
  std::unique_lock lock(run.lock);
  if (settings.Port.empty()) settings.Port = kDefaultPort;
  // Settled before the group, whose default depends on the version.
  if (settings.IPVersion == IPVersion::Unset) settings.IPVersion = IPVersion::V4;
  if (settings.MulticastAddress.empty())
    settings.MulticastAddress = settings.IPVersion == IPVersion::V4 ? kDefaultGroupV4 : kDefaultGroupV6;
  if (settings.Payload.empty()) settings.Payload = kDefaultPayload;
  // The probe loop needs a positive delay: with zero, its catch-up step would never move past the
  // current time and would spin forever.
  if (settings.Delay.count() <= 0) settings.Delay = kDefaultDelay;
  // Only zero is replaced. A negative value stays and later turns the time check off.
  if (settings.TimeLimit.count() == 0) settings.TimeLimit = kDefaultTimeLimit;
  // Gives the probe loop a signal to ask in every case, so it needs no null check.
  if (!settings.StopChan) settings.StopChan = std::make_shared<StopSignal>();
  run.received.clear();

  const std::string& address = settings.MulticastAddress;
  Group g;
  if (settings.IPVersion == IPVersion::V4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&g.addr);
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1)
      return WrapCustom(Code::Uncoded, fmt::format("Multicast Address {} could not be converted to an IP", address));
    a->sin_family = AF_INET;
    g.len = sizeof(sockaddr_in);
    g.family = AF_INET;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&g.addr);
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1)
      return WrapCustom(Code::Uncoded, fmt::format("Multicast Address {} could not be converted to an IP", address));
    a->sin6_family = AF_INET6;
    g.len = sizeof(sockaddr_in6);
    g.family = AF_INET6;
  }

  int port = 0;
  const std::string& text = settings.Port;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The number must fill the whole text: "99x" stops early at the x and fails, "-1" and "70000"
  // parse but fall outside 0 to 65535. Each gives the same message.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return WrapCustom(Code::Uncoded, fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text));
  if (g.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&g.addr)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&g.addr)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  // Kept in host byte order, unlike the copy inside the group address; OpenSocket converts it for
  // bind.
  run.portNum = port;
  run.group = g;
  run.settings = std::move(settings);
  return nullptr;
}

std::pair<std::vector<unsigned>, Error> Interfaces() {
  NameIndex names(if_nameindex(), &if_freenameindex);
  if (!names) return {{}, WrapCustom(Code::Uncoded, ErrnoText("listing network interfaces"))};
  std::vector<unsigned> out;
  // The list has no count; an entry with index 0 marks its end.
  for (auto* n = names.get(); n->if_index != 0; ++n) out.push_back(n->if_index);
  return {out, nullptr};
}

// A UDP socket on the wildcard address and the discovery port, shared with
// other sockets (and programs) on the same port.
std::pair<Fd, Error> OpenSocket(const Group& group, int port) {
  Fd fd(::socket(group.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return {Fd(), WrapCustom(Code::Uncoded, ErrnoText("socket"))};
  const int on = 1;
  // Has to be set before bind. One search binds two sockets to the same port, and the second bind
  // would fail without it.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return {Fd(), WrapCustom(Code::Uncoded, ErrnoText("SO_REUSEADDR"))};
  int rc;
  if (group.family == AF_INET) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  if (rc != 0) return {Fd(), WrapCustom(Code::Uncoded, ErrnoText("bind"))};
  return {std::move(fd), nullptr};
}

// Membership belongs to one interface at a time, hence one join per index. The results are
// ignored: an interface that can't join is passed over and the others still count.
void JoinEverywhere(int fd, const Group& group, const std::vector<unsigned>& interfaces) {
  for (unsigned index : interfaces) {
    if (group.family == AF_INET) {
      ip_mreqn req{};
      req.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(&group.addr)->sin_addr;
      req.imr_ifindex = static_cast<int>(index);
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    } else {
      ipv6_mreq req{};
      req.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&group.addr)->sin6_addr;
      req.ipv6mr_interface = index;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
    }
  }
}

// The socket has a single outgoing multicast interface, so it is switched before each send. If an
// option can't be set, that interface is skipped; sending anyway could use the interface chosen in
// the pass before.
void SendEverywhere(int fd, const Group& group, const std::vector<unsigned>& interfaces, const std::string& payload) {
  for (unsigned index : interfaces) {
    Group target = group;
    if (group.family == AF_INET) {
      ip_mreqn req{};
      req.imr_ifindex = static_cast<int>(index);
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) continue;
      const int ttl = kDiscoveryTtl;
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) continue;
    } else {
      const int ifindex = static_cast<int>(index);
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) != 0) continue;
      const int hops = kDiscoveryTtl;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) continue;
      // A link-local group exists separately on every link, so the target names its interface too.
      // This is why each pass works on its own copy of the address.
      reinterpret_cast<sockaddr_in6*>(&target.addr)->sin6_scope_id = index;
    }
    ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target.addr),
             target.len);
  }
}

// The sender's address as text, without the port; IPv6 link-local keeps its zone.
std::string HostText(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    return text;
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&from);
  // An IPv4 sender seen as a mapped IPv6 address is written as plain IPv4, taken from the last
  // four of the 16 bytes, starting at offset 12.
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
  std::string host = text;
  char name[IF_NAMESIZE] = {};
  // With scope 2 and interface 2 called eth0, "%eth0" is appended, the same form GetLocalIPs
  // stores. If the index has no name any more, the address stays without a zone.
  if (a6->sin6_scope_id != 0 && if_indextoname(a6->sin6_scope_id, name) != nullptr) host += std::string("%") + name;
  return host;
}

// The listener thread's body, on a socket already bound and joined. Ends when
// the search is over (stopFd readable), at the answer limit, or when its socket
// fails.
void Listen(PeerDiscovery& run, const Fd& sock, int stopFd) {
  int limit;
  std::function<void(const LocalDiscovered&)> notify;
  bool allowSelf;
  {
    std::shared_lock lock(run.lock);
    limit = run.settings.Limit;
    notify = run.settings.Notify;
    allowSelf = run.settings.AllowSelf;
  }
  // Taken once per search; an address the machine gains later is not recognised as its own.
  const std::set<std::string> own = GetLocalIPs();

  std::string buffer(kDiscoveryDatagramBytes, '\0');
  for (;;) {
    // There is no timeout: the thread sleeps until a datagram arrives or the stop descriptor
    // becomes readable.
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so once the search is over, datagrams still queued are left
    // unread.
    if (fds[1].revents != 0) return;
    sockaddr_storage from{};
    // recvfrom overwrites the length, so it is set afresh for each datagram.
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    const std::string host = HostText(from);
    // The search's own probes come back through the joined group; this keeps them from counting as
    // answers.
    if (!allowSelf && own.count(host) > 0) continue;
    // An empty datagram (n = 0) is an answer too, with an empty payload.
    LocalDiscovered found{host, buffer.substr(0, static_cast<size_t>(n))};
    {
      std::unique_lock lock(run.lock);
      // Leaves an existing entry alone, so a sender's later datagrams don't replace its first.
      run.received.try_emplace(found.Address, found.Payload);
    }
    if (notify) orvane_diode::Guard("Discovery notify", orvane_perf::LogLine, [&] { notify(found); });
    std::shared_lock lock(run.lock);
    // Tested after the notification, so the datagram that reaches the limit is reported as well. A
    // pass adds at most one entry, so the result never exceeds a positive limit.
    if (limit > 0 && static_cast<int>(run.received.size()) >= limit) return;
  }
}

}  // namespace

std::set<std::string> GetLocalIPs() {
  std::set<std::string> own = {"localhost", "127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  // Without the interface list only the three fixed loopback names are known.
  if (getifaddrs(&list) != 0) return own;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface can be listed without an address.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    own.insert(text);
    // Both forms are kept because HostText adds a zone only when the sender's address carries a
    // scope.
    own.insert(std::string(text) + "%" + a->ifa_name);
  }
  return own;
}

std::pair<std::vector<LocalDiscovered>, Error> LocalDiscover(DiscoverySettings settings) {
  PeerDiscovery run;
  if (Error err = initialize(std::move(settings), run)) return {{}, err};
  // Settled by initialize and read-only from here on.
  const DiscoverySettings& s = run.settings;

  auto [interfaces, listErr] = Interfaces();
  if (listErr) return {{}, listErr};
  auto [sender, sockErr] = OpenSocket(run.group, run.portNum);
  if (sockErr) return {{}, sockErr};
  JoinEverywhere(sender.get(), run.group, interfaces);

  // The listener's socket is ready before the first probe leaves, so no early
  // answer can go unheard. Without one the search still probes, and finds nothing.
  // A named variable, not a structured binding: the listener thread captures it.
  Fd listenSocket = OpenSocket(run.group, run.portNum).first;
  if (listenSocket.ok()) JoinEverywhere(listenSocket.get(), run.group, interfaces);

  // Never read, so after the final write it stays readable and the listener sees it whenever it
  // next polls.
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.ok()) return {{}, WrapCustom(Code::Uncoded, ErrnoText("eventfd"))};
  std::thread listener;
  if (listenSocket.ok()) {
    listener = orvane_diode::StartTask("discovery", "Discovery listener", orvane_perf::LogLine,
                                       [&run, &listenSocket, fd = stop.get()] { Listen(run, listenSocket, fd); });
  }

  const auto start = Clock::now();
  // The first probe leaves one delay after the start. Late rounds are dropped, not made up: with a
  // delay of 1000 ms, a tick due at 2000 and a wake-up at 4300, the tick moves to 4000 and the
  // next is 5000.
  for (auto tick = start + s.Delay;; tick += s.Delay) {
    std::this_thread::sleep_until(tick);
    // Like a ticker that drops ticks it could not deliver in time.
    const auto now = Clock::now();
    while (tick + s.Delay <= now) tick += s.Delay;
    // Looked at once per round, so a stop can take up to one delay to be noticed. The request is
    // used up even if the limit is reached in the same round.
    bool stopRun = s.StopChan->TryTake();
    if (s.Limit > 0) {
      std::shared_lock lock(run.lock);
      stopRun = stopRun || static_cast<int>(run.received.size()) >= s.Limit;
    }
    if (!s.DisableBroadcast) SendEverywhere(sender.get(), run.group, interfaces, s.Payload);
    // Comes after the send, so the last round still probes, and one more probe follows the loop.
    if (stopRun || (s.TimeLimit.count() > 0 && now - start > s.TimeLimit)) break;
  }
  if (!s.DisableBroadcast) SendEverywhere(sender.get(), run.group, interfaces, s.Payload);

  std::vector<LocalDiscovered> found;
  {
    std::shared_lock lock(run.lock);
    // Copied before the listener is told to stop: an answer arriving in between can still reach
    // Notify but is not in the result.
    for (const auto& [address, payload] : run.received) found.push_back({address, payload});
  }
  const uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  // The listener uses `run`, `listenSocket` and `stop` by reference or descriptor; they must
  // outlive it.
  if (listener.joinable()) listener.join();
  return {std::move(found), nullptr};
}

}  // namespace orvane_transport
