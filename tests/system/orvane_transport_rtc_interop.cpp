// The user-role manager against an independent WebRTC implementation:
// Debian's aiortc as the robot peer, echoing on every channel.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/robots/rtc_aiortc_peer.h"
#include "fixtures/robots/rtc_loopback_pair.h"
#include "orvane_transport/rtc/rtc_modality_manager.h"

namespace orvane_transport {
namespace {

using namespace std::chrono_literals;
using orvane_msgs::Message;
using qox_test::Pattern;
using qox_test::Sample;
using qox_test::WaitUntil;

const qox_test::LoopbackHome gHome;

constexpr auto kConnect = 30s;
constexpr auto kDeliver = 20s;

TEST(RtcInteropTest, AiortcRobotEchoesOnEveryChannel) {
  RTCOptions options;
  options.channel.timeSyncInterval = 200ms;
  auto user = RTCModalityManager::New(options);
  auto ntp = std::make_shared<orvane_perf::NTP>();
  ntp->Init("aiortc");
  qox_test::Inbox inbox;
  ASSERT_EQ(user->SetupManager(2, {"motor", "vision", "voice"}, {"audition", "proprioception"}, ntp, "[]",
                               [&](const std::string& l, const Message& m) { inbox.Add(l, m); }),
            orvane_error::SuccessError());

  qox_test::AiortcPeer robot;
  ASSERT_TRUE(robot.Start(QOX_BINARY_DIR "/py_schema"));
  robot.Attach(user);
  ASSERT_TRUE(orvane_error::IsSuccess(user->StartManager()));
  ASSERT_TRUE(WaitUntil([&] { return user->Connected(); }, kConnect)) << "no ICE pair with aiortc";

  const std::vector<std::string> names = {"audition", "motor", "proprioception", "vision", "voice"};
  for (const auto& name : names) ASSERT_TRUE(orvane_error::IsSuccess(user->OpenModality(name, "reliable"))) << name;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& name : names)
          if (!user->CheckOpen(name, -1).first) return false;
        return true;
      },
      kConnect));

  // Whole messages on every channel, and split ones (parts echoed one by one
  // and put back together here) on "vision" and "motor".
  struct Send {
    std::string name;
    std::size_t size;
  };
  const std::vector<Send> sends = {{"motor", 64},         {"vision", 300'000}, {"voice", 5000},
                                   {"audition", 10},      {"proprioception", 900},
                                   {"vision", 1'048'576}, {"motor", 131'072},  {"vision", 20}};
  std::map<std::string, std::vector<std::string>> expected;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    Message m = Sample(Pattern(sends[i].size, static_cast<unsigned>(i)));
    expected[sends[i].name].push_back(m.data());
    ASSERT_EQ(user->SetModality(sends[i].name, m), nullptr) << i;
  }
  for (const auto& [name, datas] : expected) {
    ASSERT_TRUE(inbox.WaitFor(name, datas.size(), kDeliver))
        << name << ": " << inbox.Of(name).size() << " of " << datas.size() << " echoed, "
        << user->DataChannelOf(name)->BufferedAmount() << " bytes still buffered";
    auto got = inbox.Of(name);
    ASSERT_EQ(got.size(), datas.size()) << name;
    for (std::size_t i = 0; i < datas.size(); ++i) {
      EXPECT_EQ(got[i].data(), datas[i]) << name << " " << i;
      EXPECT_EQ(got[i].framecount(), static_cast<int64_t>(i + 1)) << name;
    }
  }
  EXPECT_TRUE(inbox.Of("supervisor").empty());

  // Our time-sync requests, answered by aiortc's side.
  EXPECT_TRUE(WaitUntil([&] { return ntp->RTT() > 0; }, kDeliver));

  EXPECT_EQ(user->CloseManager(), nullptr);
  robot.Kill();
}

// Closing the manager tells the robot: every channel it holds closes on its
// side straight away, without waiting for any notice through the cloud or for
// its connectivity checks to fail (half a minute with aiortc).
TEST(RtcInteropTest, CloseManagerClosesTheRobotsChannels) {
  constexpr auto kRobotSeesClose = 10s;  // far beyond the close's own second
  auto user = RTCModalityManager::New();
  ASSERT_EQ(user->SetupManager(2, {"motor"}, {"proprioception"}, nullptr, "[]", nullptr),
            orvane_error::SuccessError());
  qox_test::AiortcPeer robot;
  ASSERT_TRUE(robot.Start(QOX_BINARY_DIR "/py_schema"));
  robot.Attach(user);
  ASSERT_TRUE(orvane_error::IsSuccess(user->StartManager()));
  const std::vector<std::string> names = {"motor", "proprioception", "supervisor"};
  for (const auto& name : {"motor", "proprioception"}) ASSERT_EQ(user->OpenModality(name, "reliable"), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(robot.WaitFor("channel", kConnect)) << i;
  ASSERT_TRUE(WaitUntil([&] { return user->CheckOpen("motor", -1).first && user->CheckOpen("proprioception", -1).first; },
                        kConnect));

  EXPECT_EQ(user->CloseManager(), nullptr);
  std::set<std::string> closed;
  while (closed.size() < names.size()) {
    auto line = robot.WaitFor("closed", kRobotSeesClose);
    if (!line) break;
    closed.insert((*line)["label"].get<std::string>());
  }
  EXPECT_EQ(closed, std::set<std::string>(names.begin(), names.end()));
  robot.Kill();
}

}  // namespace
}  // namespace orvane_transport
