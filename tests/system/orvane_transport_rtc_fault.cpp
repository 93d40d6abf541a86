// Faults around the WebRTC modality manager: a peer that dies mid-stream, a
// peer that stops reading, and many connections made and torn down.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <string>
#include <thread>

#include "fixtures/common/process_stats.h"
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

// A user-role manager connected to the aiortc robot, "vision" open.
struct AiortcSession {
  std::shared_ptr<RTCModalityManager> user = RTCModalityManager::New();
  qox_test::AiortcPeer robot;

  bool Start(bool sink) {
    if (orvane_error::IsFailure(user->SetupManager(2, {"vision"}, {}, nullptr, "[]", nullptr))) return false;
    if (!robot.Start(QOX_BINARY_DIR "/py_schema", sink)) return false;
    robot.Attach(user);
    if (orvane_error::IsFailure(user->StartManager())) return false;
    if (!WaitUntil([&] { return user->Connected(); }, kConnect)) return false;
    if (orvane_error::IsFailure(user->OpenModality("vision", "reliable"))) return false;
    return WaitUntil([&] { return user->CheckOpen("vision", -1).first; }, kConnect);
  }
  ~AiortcSession() {
    user->CloseManager();
    robot.Kill();
  }
};

// libnice sends its keepalive checks on a fixed 25-second beat (a constant
// compiled into it) and gives the pair up at the second unanswered one while
// media still arrived after the first; its STUN timeouts only shorten the
// retransmissions after each beat, and consent freshness (30 s, also fixed)
// can only be chosen by webrtcbin when it makes the agent. Measured: about
// 50 s after the connection came up. The window allows for that and a busy
// machine. Waiting that out is opt-in: QOX_RTC_KEEPALIVE_TEST=1.
constexpr auto kKeepaliveWindow = 75s;

bool KeepaliveTestWanted() {
  const char* env = std::getenv("QOX_RTC_KEEPALIVE_TEST");
  return env != nullptr && std::string(env) == "1";
}

// Streams "vision" at the aiortc robot, kills it, and checks that sends
// answer an error; with `untilFailed` also that the connection turns failed
// and sends answer 32 then.
void KillPeerMidStream(bool untilFailed) {
  AiortcSession session;
  ASSERT_TRUE(session.Start(/*sink=*/true));

  std::atomic<bool> stop{false};
  std::atomic<int> lastCode{0};
  std::atomic<int> failures{0};
  const std::string payload = Pattern(60'000, 1);
  std::thread sender([&] {
    while (!stop.load()) {
      Message m = Sample(payload);
      auto e = session.user->SetModality("vision", m);
      if (e != nullptr) {
        lastCode.store(e->code());
        ++failures;
        std::this_thread::sleep_for(20ms);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(failures.load(), 0) << "the stream flowed before the kill";
  const auto killed = std::chrono::steady_clock::now();
  session.robot.Signal(SIGKILL);

  // Sends answer an error long before ICE gives up: the send buffer bound.
  EXPECT_TRUE(WaitUntil([&] { return failures.load() > 0; }, 20s));
  EXPECT_EQ(lastCode.load(), 28) << "the send buffer's bound, while the connection still counts as up";
  if (untilFailed) {
    // And the connection turns failed within the keepalive window.
    EXPECT_TRUE(WaitUntil([&] { return !session.user->Connected(); }, kKeepaliveWindow))
        << "still connected "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed).count()
        << " s after the peer died";
    EXPECT_TRUE(WaitUntil([&] { return lastCode.load() == 32; }, 5s)) << "a failed connection closes the channels";
    Message m = Sample("after");
    auto e = session.user->SetModality("vision", m);
    EXPECT_EQ(e ? e->code() : 0, 32);
  }
  stop.store(true);
  sender.join();
}

TEST(RtcFaultTest, PeerKilledMidStreamSendsFail) { KillPeerMidStream(/*untilFailed=*/false); }

TEST(RtcFaultTest, PeerKilledMidStreamFailsTheConnection) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "waits out the fixed ~50 s keepalive window; covered by the normal and ASan runs";
#endif
  if (!KeepaliveTestWanted())
    GTEST_SKIP() << "waits out libnice's fixed ~50 s keepalive window; run with QOX_RTC_KEEPALIVE_TEST=1";
  KillPeerMidStream(/*untilFailed=*/true);
}

TEST(RtcFaultTest, PeerThatStopsReadingHitsTheSendBound) {
  AiortcSession session;
  ASSERT_TRUE(session.Start(/*sink=*/true));
  auto channel = session.user->DataChannelOf("vision");
  ASSERT_TRUE(channel);

  session.robot.Signal(SIGSTOP);
  const std::size_t before = qox_test::ResidentBytes();
  // Try to push ten times the bound at a peer that reads nothing.
  std::size_t refused = 0;
  std::size_t offered = 0;
  std::string lastText;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const std::string payload = Pattern(60'000, 2);
  while (offered < 10 * kMaxBufferedAmount && std::chrono::steady_clock::now() < deadline) {
    Message m = Sample(payload);
    auto e = session.user->SetModality("vision", m);
    offered += 60'000;
    if (e != nullptr) {
      ASSERT_EQ(e->code(), 28) << orvane_error::ToString(e);
      lastText = e->description();
      ++refused;
    }
    EXPECT_LE(channel->BufferedAmount(), kMaxBufferedAmount + 65'536);
  }
  const std::size_t after = qox_test::ResidentBytes();
  EXPECT_GT(refused, 0u);
  EXPECT_NE(lastText.find("send buffer of vision full"), std::string::npos) << lastText;
  if (!qox_test::kSanitized) {
    EXPECT_LT(after, before + 3 * kMaxBufferedAmount) << "memory grew with the refused sends";
  }

  // Once the peer reads again, the buffer drains and sends go through.
  session.robot.Signal(SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return channel->BufferedAmount() < kMaxBufferedAmount / 2; }, 30s));
  Message m = Sample("again");
  EXPECT_EQ(session.user->SetModality("vision", m), nullptr);
}

TEST(RtcFaultTest, ReceiverThatFallsBehindDropsInsteadOfGrowing) {
  // The robot's delivery for "vision" hangs while the user keeps sending:
  // what waits for that channel's worker stays under its bound.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  qox_test::LoopbackPair pair;
  pair.inputs = {"vision"};
  pair.outputs = {};
  pair.robotHook = [&](const std::string&, const Message&) {
    if (!held.exchange(true)) released.wait();
  };
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.user->Connected(); }, kConnect));
  ASSERT_TRUE(orvane_error::IsSuccess(pair.user->OpenModality("vision", "reliable")));
  ASSERT_TRUE(WaitUntil(
      [&] { return pair.user->CheckOpen("vision", -1).first && pair.robot->CheckOpen("vision", -1).first; }, kConnect));
  auto inbound = pair.robot->DataChannelOf("vision");
  ASSERT_TRUE(inbound);
  // A lower bound than the 64 MiB default keeps the flood small enough for
  // the sanitizer trees; the accounting is the same.
  constexpr std::size_t kLimit = 4u << 20;
  inbound->SetPendingLimit(kLimit);

  testing::internal::CaptureStderr();
  const std::string frame = Pattern(256 << 10, 5);
  auto send = [&] {
    for (;;) {
      Message m = Sample(frame);
      auto e = pair.user->SetModality("vision", m);
      if (e == nullptr) return true;
      if (e->code() != 28) return false;
      std::this_thread::sleep_for(1ms);  // the send buffer is full
    }
  };
  const std::size_t frames = kLimit / frame.size() + 16;
  for (std::size_t i = 0; i < frames; ++i) ASSERT_TRUE(send()) << i;
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }, kConnect));
  // Everything has left the user's side; more than the bound came in, and
  // the queue holds no more than the bound.
  auto outbound = pair.user->DataChannelOf("vision");
  EXPECT_TRUE(WaitUntil([&] { return outbound->BufferedAmount() == 0; }, kConnect));
  EXPECT_TRUE(WaitUntil([&] { return inbound->PendingBytes() + 2 * frame.size() > kLimit; }, kConnect));
  std::this_thread::sleep_for(200ms);  // what was still in the SCTP association arrives
  EXPECT_LE(inbound->PendingBytes(), kLimit);
  release.set_value();

  // The channel recovers: the frames given up leave a gap, which the
  // receiving window steps over once frames more than its ten positions
  // ahead arrive; from then on everything is delivered, in order.
  for (int i = 0; i <= kMaxFrames + 1; ++i) {
    Message m = Sample("after " + std::to_string(i));
    ASSERT_EQ(pair.user->SetModality("vision", m), nullptr);
  }
  const std::string lastText = "after " + std::to_string(kMaxFrames + 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto got = pair.robotInbox.Of("vision");
        return !got.empty() && got.back().data() == lastText;
      },
      kConnect));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Dropping received messages: more than 4194304 bytes wait for delivery"), std::string::npos);
  EXPECT_NE(log.find("received messages while delivery lagged"), std::string::npos);
  auto got = pair.robotInbox.Of("vision");
  EXPECT_LT(got.size(), frames + 2) << "some frames were given up";
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].framecount(), got[i].framecount());
  pair.Close();
}

int Cycles() {
  if (const char* env = std::getenv("QOX_RTC_CYCLES")) return std::max(1, std::atoi(env));
  // 50 keeps the run near ten seconds; QOX_RTC_CYCLES=200 for a longer soak.
  return qox_test::kSanitized ? 20 : 50;
}

bool OneConnection() {
  qox_test::LoopbackPair pair;
  pair.inputs = {"motor"};
  pair.outputs = {"proprioception"};
  bool ok = pair.Start() && WaitUntil([&] { return pair.user->Connected(); }, kConnect) &&
            orvane_error::IsSuccess(pair.user->OpenModality("motor", "reliable")) &&
            orvane_error::IsSuccess(pair.user->OpenModality("proprioception", "reliable")) &&
            WaitUntil([&] { return pair.user->CheckOpen("motor", -1).first && pair.robot->CheckOpen("proprioception", -1).first; },
                      kConnect);
  if (ok) {
    Message m = Sample("ping");
    Message p = Sample("pong");
    ok = pair.user->SetModality("motor", m) == nullptr && pair.robot->SetModality("proprioception", p) == nullptr &&
         pair.robotInbox.WaitFor("motor", 1, 10s) && pair.userInbox.WaitFor("proprioception", 1, 10s);
  }
  pair.Close();
  return ok;
}

TEST(RtcFaultTest, ManyConnectionsLeaveNoThreadsOrMemoryBehind) {
  // Warm up: GStreamer's registry, plugin loading, certificate generation.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(OneConnection());
  const std::size_t threads = qox_test::ThreadCount();
  const std::size_t memory = qox_test::ResidentBytes();
  const int cycles = Cycles();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(OneConnection()) << "cycle " << i;
  // Let stack threads that end asynchronously finish.
  WaitUntil([&] { return qox_test::ThreadCount() <= threads; }, 5s);
  RecordProperty("threads_before", static_cast<int>(threads));
  RecordProperty("threads_after", static_cast<int>(qox_test::ThreadCount()));
  RecordProperty("resident_growth_kib", static_cast<int>((static_cast<int64_t>(qox_test::ResidentBytes()) -
                                                          static_cast<int64_t>(memory)) / 1024));
  EXPECT_LE(qox_test::ThreadCount(), threads + 2)
      << "threads left behind after " << cycles << " connections: " << qox_test::ThreadNames();
  if (!qox_test::kSanitized) {
    EXPECT_LT(qox_test::ResidentBytes(), memory + (32u << 20)) << "memory grew over " << cycles << " connections";
  }
}

}  // namespace
}  // namespace orvane_transport
