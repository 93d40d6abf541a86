/*
 * Exercises whole searches between two network namespaces: the search runs in A and a thread
 * playing the robot answers from B over real multicast. Most tests start the robot first, which
 * returns only when its peer is set up, then run the search, which also joins the robot. After
 * that join the recorded probes and answers can be read without a lock. The last two tests need no
 * namespaces: one checks settings that fail before any socket opens, the other the list of own
 * addresses.
 */
#include "orvane_transport/local/discovery.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/common/netns_fixture.h"

namespace orvane_transport {
namespace {

using namespace std::chrono_literals;
using orvane_error::Error;
using qox_test::MulticastPeer;
using qox_test::NetnsPair;

constexpr uint16_t kPort = 25738;
constexpr char kGroup[] = "239.255.255.250";

// Short rounds keep the suite fast: a probe every 50 ms for a second.
DiscoverySettings Quick() {
  DiscoverySettings s;
  s.Port = std::to_string(kPort);
  // Below 1 means no limit, so a test that changes nothing here runs for the full second.
  s.Limit = -1;
  s.Delay = 50ms;
  s.TimeLimit = 1000ms;
  return s;
}

// Counts this process's threads: each has one directory entry, and the names starting with a dot
// are not threads. Gives 0 if the directory can't be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Where the namespaces can't be created the test is skipped. TearDown still runs then, and
    // finds no robot to join.
    if (!net_.Create(&why)) GTEST_SKIP() << why;
  }

  // Runs a robot in namespace B: it waits for the first probe, keeps it, then
  // runs `answer`. Returns once the peer listens.
  void StartRobot(std::function<void(MulticastPeer&)> answer, bool v6 = false) {
    // The thread holds a reference to this local, so StartRobot must not return before the thread
    // has set it. `answer` and `v6` are copied because the thread goes on after the call.
    std::atomic<bool> ready{false};
    robot_ = NetnsPair::ThreadIn(net_.b, [this, answer, v6, &ready] {
      MulticastPeer peer(net_.vethB, v6 ? "ff02::c" : kGroup, kPort, v6);
      EXPECT_TRUE(peer.ok());
      ready = true;
      // Gives up after 5 s without a probe and still runs `answer`, so a silent search shows up as
      // a failed check, not as a hang here.
      if (auto probe = peer.Receive(5s)) {
        std::lock_guard lock(mutex_);
        probes_.push_back(*probe);
      }
      answer(peer);
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    if (robot_.joinable()) robot_.join();
  }

  std::pair<std::vector<LocalDiscovered>, Error> DiscoverInA(DiscoverySettings s) {
    std::pair<std::vector<LocalDiscovered>, Error> result;
    NetnsPair::RunIn(net_.a, [&] { result = LocalDiscover(std::move(s)); });
    // Waits for the robot even if the search ended first, so its probes are recorded and whatever
    // `answer` refers to in the test is no longer in use.
    if (robot_.joinable()) robot_.join();
    return result;
  }

  NetnsPair net_;
  std::thread robot_;
  std::mutex mutex_;
  std::vector<std::string> probes_;
};

TEST_F(DiscoveryTest, AnswerFromAnotherHost) {
  StartRobot([](MulticastPeer& peer) { peer.Send("robot-1"); });
  DiscoverySettings s = Quick();
  s.Payload = "probe";
  auto [found, err] = DiscoverInA(s);
  EXPECT_EQ(err, nullptr);
  ASSERT_EQ(found.size(), 1u);  // our own probes, looped back, are not answers
  EXPECT_EQ(found[0].Address, NetnsPair::kAddrB);
  EXPECT_EQ(found[0].Payload, "robot-1");
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0], "probe");
}

// Two datagrams from one address give one result, the first, but two notifications.
TEST_F(DiscoveryTest, FirstDatagramPerSenderAndNotifyForEach) {
  StartRobot([](MulticastPeer& peer) {
    peer.Send("one");
    std::this_thread::sleep_for(20ms);
    peer.Send("two");
  });
  std::mutex m;
  std::vector<std::string> seen;
  DiscoverySettings s = Quick();
  s.Notify = [&](const LocalDiscovered& d) {
    std::lock_guard lock(m);
    seen.push_back(d.Address + " " + d.Payload);
  };
  auto [found, err] = DiscoverInA(s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Payload, "one");
  const std::string b = NetnsPair::kAddrB;
  // Read without the mutex: the listener that filled it was joined before the search returned.
  EXPECT_EQ(seen, (std::vector<std::string>{b + " one", b + " two"}));
}

// One machine with two addresses counts as two senders, since answers are keyed by address and not
// by host.
TEST_F(DiscoveryTest, OneEntryPerSenderAddress) {
  ASSERT_TRUE(net_.AddAddressB("10.213.0.3/24"));
  StartRobot([](MulticastPeer& peer) {
    peer.Send("from .2", NetnsPair::kAddrB);
    peer.Send("from .3", "10.213.0.3");
  });
  auto [found, err] = DiscoverInA(Quick());
  ASSERT_EQ(found.size(), 2u);
  std::map<std::string, std::string> byAddress;
  for (auto& f : found) byAddress[f.Address] = f.Payload;
  EXPECT_EQ(byAddress["10.213.0.2"], "from .2");
  EXPECT_EQ(byAddress["10.213.0.3"], "from .3");
}

TEST_F(DiscoveryTest, LimitEndsTheSearchEarly) {
  ASSERT_TRUE(net_.AddAddressB("10.213.0.3/24"));
  StartRobot([](MulticastPeer& peer) {
    peer.Send("a", NetnsPair::kAddrB);
    peer.Send("b", "10.213.0.3");
  });
  DiscoverySettings s = Quick();
  s.Limit = 2;
  // Far above the 30 s allowed below, so the test can't pass because time ran out.
  s.TimeLimit = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  auto [found, err] = DiscoverInA(s);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the limit did not end the search";
}

// With no answers, no answer limit and no time limit, the search would run on without the signal.
TEST_F(DiscoveryTest, StopSignalEndsTheSearch) {
  StartRobot([](MulticastPeer&) {});
  DiscoverySettings s = Quick();
  s.TimeLimit = -1ms;  // no time limit: only the signal ends it
  // The settings are passed by value, but the copy shares this signal object, so the stopper
  // reaches the running search.
  s.StopChan = std::make_shared<StopSignal>();
  std::thread stopper([stop = s.StopChan] {
    std::this_thread::sleep_for(200ms);
    stop->Signal();
  });
  auto [found, err] = DiscoverInA(s);
  stopper.join();
  EXPECT_EQ(err, nullptr);
  // One Signal raises the count to 1 and the search takes it back to 0, leaving nothing to take.
  EXPECT_FALSE(s.StopChan->TryTake()) << "the search took its stop signal";
}

TEST_F(DiscoveryTest, EmptyPayloadProbesWithHi) {
  StartRobot([](MulticastPeer&) {});
  DiscoverInA(Quick());
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0], "hi");
}

// Starts its own thread because StartRobot waits for a probe before it answers, and here none
// should come.
TEST_F(DiscoveryTest, DisableBroadcastOnlyListens) {
  std::atomic<bool> sawProbe{false};
  std::atomic<bool> ready{false};
  robot_ = NetnsPair::ThreadIn(net_.b, [&] {
    MulticastPeer peer(net_.vethB, kGroup, kPort);
    ready = true;
    // Sent again and again: the listener may take a while to start in a slow
    // (sanitized) build, and it keeps the first datagram of each sender.
    const auto start = std::chrono::steady_clock::now();
    auto nextSend = start + 100ms;
    // Sends at about 100, 200 and so on up to 800 ms, all within the search's 1000 ms.
    while (std::chrono::steady_clock::now() < start + 900ms) {
      if (std::chrono::steady_clock::now() >= nextSend) {
        peer.Send("unasked");
        nextSend += 100ms;
      }
      // Our own datagrams loop back; anything else would be a probe.
      auto got = peer.Receive(50ms);
      if (got && *got != "unasked") sawProbe = true;
    }
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  DiscoverySettings s = Quick();
  s.DisableBroadcast = true;
  auto [found, err] = DiscoverInA(s);
  // DiscoverInA has joined the robot, so the flag is final here.
  EXPECT_FALSE(sawProbe) << "a probe was sent";
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Payload, "unasked");
}

TEST_F(DiscoveryTest, LargeDatagramArrivesWhole) {
  // Too big for one Ethernet frame, so it also has to survive fragmentation, yet it fits the
  // listener's buffer.
  const std::string big(65000, 'r');
  StartRobot([&](MulticastPeer& peer) { peer.Send(big); });
  auto [found, err] = DiscoverInA(Quick());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Payload, big);
}

TEST_F(DiscoveryTest, IPv6DefaultsToLinkLocalGroup) {
  StartRobot([](MulticastPeer& peer) { peer.Send("robot-6"); }, /*v6=*/true);
  DiscoverySettings s = Quick();
  // Only the version is set; the group has to come from the IPv6 default to match the one the
  // robot joined.
  s.IPVersion = IPVersion::V6;
  auto [found, err] = DiscoverInA(s);
  EXPECT_EQ(err, nullptr);
  ASSERT_EQ(probes_.size(), 1u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Payload, "robot-6");
  // A link-local sender keeps the zone of the interface it came in on.
  EXPECT_EQ(found[0].Address.rfind("fe80::", 0), 0u) << found[0].Address;
  // The search runs in A, so the zone is A's end of the link, not the sender's interface name.
  EXPECT_NE(found[0].Address.find("%" + net_.vethA), std::string::npos) << found[0].Address;
}

TEST_F(DiscoveryTest, ListenerEndsWithEverySearch) {
  int before = 0, after = 0;
  // Both counts are taken inside one call, so threads that exist for the call itself are in both.
  // A listener still running would make `after` one higher.
  NetnsPair::RunIn(net_.a, [&] {
    before = ThreadCount();
    LocalDiscover(Quick());
    after = ThreadCount();
  });
  EXPECT_EQ(after, before);
}

// Needs no namespaces: both searches fail while the settings are parsed, before interfaces are
// listed or sockets opened.
TEST(DiscoverySettingsTest, InvalidSettingsFailBeforeAnySocket) {
  DiscoverySettings bad;
  bad.Port = "abc";
  auto [none, err] = LocalDiscover(bad);
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->description(), "strconv.Atoi: parsing \"abc\": invalid syntax");

  DiscoverySettings group;
  // Three parts instead of four, which inet_pton refuses.
  group.MulticastAddress = "239.255.255";
  auto [none2, err2] = LocalDiscover(group);
  ASSERT_TRUE(orvane_error::IsFailure(err2));
  EXPECT_EQ(err2->description(), "Multicast Address 239.255.255 could not be converted to an IP");
}

TEST(GetLocalIPs, HoldsLoopbackAndZonedForms) {
  auto own = GetLocalIPs();
  EXPECT_TRUE(own.count("localhost"));
  EXPECT_TRUE(own.count("127.0.0.1"));
  EXPECT_TRUE(own.count("::1"));
  // The zoned form is stored for IPv4 too; this expects the loopback interface to be called "lo".
  EXPECT_TRUE(own.count("127.0.0.1%lo"));
}

}  // namespace
}  // namespace orvane_transport
