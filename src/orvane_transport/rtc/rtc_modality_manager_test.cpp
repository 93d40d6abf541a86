/*
 * Drives the manager through set-up, signalling, data transfer and closing, and checks the error
 * codes, message order and frame numbers that callers rely on. The first tests use managers with
 * no live connection and play the session by hand, moving offers and answers between the hand-over
 * points. The later ones run a user and a robot manager joined by LoopbackPair: hooks and options
 * go in first, then Start, a wait for the connection, and OpenAll before sending. What the robot
 * and the user receive is read from two inboxes filled on other threads, so the checks wait with a
 * bound before they look.
 */
#include "orvane_transport/rtc/rtc_modality_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures/robots/rtc_loopback_pair.h"

namespace orvane_transport {
namespace {

using namespace std::chrono_literals;
using orvane_msgs::Message;
using qox_test::LoopbackPair;
using qox_test::Pattern;
using qox_test::Sample;
using qox_test::WaitUntil;

// Set before any test starts a thread.
const qox_test::LoopbackHome gHome;

// Generous bounds for things that take milliseconds, so sanitizer builds on a
// busy two-core machine pass too; none of them is a speed claim.
constexpr auto kConnect = 20s;
constexpr auto kDeliver = 10s;

// A null error reads as 0, so a check such as Code(e) against 32 fails with a readable mismatch,
// instead of a crash, when the call unexpectedly succeeds.
int32_t Code(const orvane_error::Error& e) { return e ? e->code() : 0; }
std::string Text(const orvane_error::Error& e) { return e ? e->description() : ""; }

// Pins the slot numbering: the names of both lists and "supervisor" are merged and sorted, which
// gives audition 0, motor 1, supervisor 2, vision 3. "vision" is both an input and an output, yet
// takes one slot.
TEST(RtcModalityManagerTest, SlotsAndRefusalsBeforeAnyConnection) {
  auto manager = RTCModalityManager::New();
  ASSERT_TRUE(orvane_error::IsSuccess(manager->SetupManager(2, {"vision", "motor"}, {"audition", "vision"},
                                                            std::make_shared<orvane_perf::NTP>(), "[]", nullptr)));
  EXPECT_EQ(manager->AllModalities(), (std::vector<std::string>{"audition", "motor", "supervisor", "vision"}));
  EXPECT_EQ(manager->SlotOf("vision"), 3);
  EXPECT_EQ(manager->SlotOf("supervisor"), 2);

  // SetModality takes its message by reference and numbers it, so it needs a variable. The same
  // one can serve several refused sends.
  Message m = Sample("x");
  auto e = manager->SetModality("motor", m);
  EXPECT_EQ(Code(e), 32);
  EXPECT_EQ(Text(e), "Channel motor not open");
  EXPECT_EQ(manager->SlotChannel("motor")->SentFramecount(), 0) << "a refused send does not count";
  // A name without any slot gets the same text from SetModality as a known but unopened one;
  // OpenModality is the call that tells the two apart, with 37.
  EXPECT_EQ(Text(manager->SetModality("speech", m)), "Channel speech not open");

  e = manager->OpenModality("speech", "reliable");
  EXPECT_EQ(Code(e), 37);
  EXPECT_EQ(Text(e), "speech Channel not in allowed robot modalities");
  auto [open, error] = manager->CheckOpen("motor", -1);
  EXPECT_FALSE(open);
  EXPECT_EQ(error, nullptr) << "no connection yet: no error either";

  // Closing a manager that was set up but never started also succeeds, and later sends still get
  // an ordinary error.
  EXPECT_EQ(manager->CloseManager(), nullptr);
  EXPECT_EQ(Text(manager->SetModality("motor", m)), "Channel motor not open");
}

TEST(RtcModalityManagerTest, IceServerListIsParsedAndLoggedWithoutSecrets) {
  auto bad = RTCModalityManager::New();
  auto e = bad->SetupManager(2, {"motor"}, {}, nullptr, "{not json", nullptr);
  EXPECT_EQ(Code(e), 15);
  EXPECT_FALSE(Text(e).empty());

  auto manager = RTCModalityManager::New();
  testing::internal::CaptureStderr();
  // The two entries spell the key "URLs" and "urls", and the log check below needs the address
  // from the first spelling. The login values contain characters with a special meaning in URLs,
  // so set-up must cope with them as well as keep them out of the log.
  e = manager->SetupManager(
      2, {"motor"}, {}, nullptr,
      R"([{"URLs": ["stun:127.0.0.1:3478"]},
          {"urls": ["turn:127.0.0.1:3478?transport=udp"], "username": "u$er", "credential": "s3cr:et@", "credentialType": 0}])",
      nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, orvane_error::SuccessError());
  EXPECT_NE(log.find("stun:127.0.0.1:3478"), std::string::npos) << log;
  // The fragment ends before the first character that URL escaping would change, so a credential
  // logged in escaped form is found too.
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_EQ(log.find("u$er"), std::string::npos) << log;
  manager->CloseManager();
}

// SetupManager accepts an unknown client type; the refusal comes from StartManager, where a role
// has to be chosen. Signalling still counts as complete afterwards, so code that polls
// SignalComplete does not wait for a task that never ran.
TEST(RtcModalityManagerTest, UnknownClientTypeIsRefusedAtStart) {
  auto manager = RTCModalityManager::New();
  ASSERT_TRUE(orvane_error::IsSuccess(manager->SetupManager(3, {"motor"}, {}, nullptr, "[]", nullptr)));
  auto e = manager->StartManager();
  EXPECT_EQ(Code(e), 1);
  EXPECT_EQ(Text(e), "Unknown client type 3");
  EXPECT_TRUE(manager->SignalComplete());
  manager->CloseManager();
}

TEST(RtcModalityManagerTest, AnswerNotGivenInTimeEndsSignalling) {
  RTCOptions options;
  options.answerTimeout = 300ms;
  auto manager = RTCModalityManager::New(options);
  ASSERT_TRUE(orvane_error::IsSuccess(manager->SetupManager(2, {"motor"}, {}, nullptr, "[]", nullptr)));
  // Capturing starts before StartManager because the timeout line is written by the signalling
  // task, not by this thread.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvane_error::IsSuccess(manager->StartManager()));
  auto offer = manager->OfferChannel().Pop(kConnect);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->type, "offer");
  EXPECT_NE(offer->sdp.find("webrtc-datachannel"), std::string::npos) << "supervisor exists before the offer";
  // Twice the answer timeout of 300 ms, so the signalling task has stopped waiting before the late
  // answer is offered.
  std::this_thread::sleep_for(600ms);
  // Give needs a taker to succeed. The offer stands in for an answer, as its content does not
  // matter when nobody takes it.
  EXPECT_FALSE(manager->AnswerChannel().Give(*offer, 200ms)) << "nobody takes a late answer";
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("User SDP HandleFunc - SDP answer timeout"), std::string::npos) << log;
  // Candidates gathered so far are held back: no remote description.
  EXPECT_FALSE(manager->CandidatesOutChannel().TryPop().has_value());
  Message m = Sample("x");
  EXPECT_EQ(Code(manager->SetModality("motor", m)), 32);
  manager->CloseManager();
}

// Only the offer is carried across by hand; no candidate and no end marker follows. The robot
// still hands out its answer, then gives up after 3 polls of 20 ms, about 60 ms.
TEST(RtcModalityManagerTest, RobotWithoutEndMarkerGivesUp) {
  RTCOptions options;
  options.candidatePolls = 3;
  options.candidatePollInterval = 20ms;
  auto user = RTCModalityManager::New();
  auto robot = RTCModalityManager::New(options);
  ASSERT_TRUE(orvane_error::IsSuccess(user->SetupManager(2, {"motor"}, {}, nullptr, "[]", nullptr)));
  ASSERT_TRUE(orvane_error::IsSuccess(robot->SetupManager(1, {"motor"}, {}, nullptr, "[]", nullptr)));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvane_error::IsSuccess(robot->StartManager()));
  ASSERT_TRUE(orvane_error::IsSuccess(user->StartManager()));
  auto offer = user->OfferChannel().Pop(kConnect);
  ASSERT_TRUE(offer.has_value());
  // The robot uses the same hand-over points in the opposite direction: its OfferChannel is filled
  // from outside and its AnswerChannel emptied.
  ASSERT_TRUE(robot->OfferChannel().Push(*offer));
  auto answer = robot->AnswerChannel().Take(kConnect);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, "answer");
  // The wait is expected to run out: the queue must stay empty for the full 500 ms, well past the
  // 60 ms of polling.
  EXPECT_TRUE(WaitUntil([&] { return robot->CandidatesOutChannel().Size() > 0; }, 500ms) == false)
      << "the answer is never applied locally, so nothing is gathered";
  robot->CloseManager();
  user->CloseManager();
  // Read after both closes, which join the signalling tasks, so the robot's last log lines are
  // included.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to receive all candidates"), std::string::npos) << log;
}

class LoopbackTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT has left the test early, and after tests that closed a manager
  // themselves.
  void TearDown() override { pair.Close(); }
  LoopbackPair pair;
};

TEST_F(LoopbackTest, NegotiatesAndCarriesDataBothWays) {
  // A short interval gives time sync several rounds during the test, so the RTT checks near the
  // end are met soon.
  pair.options.channel.timeSyncInterval = 100ms;
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.user->Connected() && pair.robot->Connected(); }, kConnect));

  // The user's candidates were held back until the answer came, then sent
  // with the end marker; the robot saw the marker.
  auto lines = pair.relay->UserLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Candidates Done"), lines.end());
  EXPECT_EQ(lines.front().rfind("candidate:", 0), 0u) << lines.front();
  EXPECT_TRUE(pair.robot->AllCandidatesReceived());

  // A change of the channel's state shows in CheckOpen within a second.
  ASSERT_TRUE(orvane_error::IsSuccess(pair.user->OpenModality("motor", "reliable")));
  EXPECT_TRUE(pair.user->ChannelOpened("motor"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // DataChannelOf can return none while no data channel is bound to the slot yet, so the
        // pointer is tested before its state is read.
        auto c = pair.user->DataChannelOf("motor");
        return c && c->ReadyState() == DataChannelState::Open;
      },
      kConnect));
  EXPECT_TRUE(WaitUntil([&] { return pair.user->CheckOpen("motor", -1).first; }, 1s));
  ASSERT_TRUE(pair.OpenAll(kConnect));

  // User to robot: whole and split messages on several channels, in order.
  const std::vector<std::pair<std::string, std::size_t>> userSends = {
      {"motor", 100}, {"vision", 200'000}, {"voice", 3000}, {"motor", 65'600}, {"vision", 10}, {"motor", 7}};
  // The index is also the pattern's seed, so a swapped or mixed-up message shows in its bytes. A
  // data-channel message carries at most 65,536 bytes: 65,600 is just too large to travel whole,
  // and 200,000 needs at least four parts.
  for (std::size_t i = 0; i < userSends.size(); ++i) {
    Message m = Sample(Pattern(userSends[i].second, static_cast<unsigned>(i)));
    ASSERT_EQ(pair.user->SetModality(userSends[i].first, m), nullptr) << i;
  }
  // Each channel is awaited on its own, because order holds within one channel and not between
  // channels.
  ASSERT_TRUE(pair.robotInbox.WaitFor("motor", 3, kDeliver));
  ASSERT_TRUE(pair.robotInbox.WaitFor("vision", 2, kDeliver));
  ASSERT_TRUE(pair.robotInbox.WaitFor("voice", 1, kDeliver));
  // The "motor" sends are entries 0, 3 and 5 of the list, which gives the seeds below; "vision"
  // has entries 1 and 4.
  auto motor = pair.robotInbox.Of("motor");
  EXPECT_EQ(motor[0].data(), Pattern(100, 0));
  EXPECT_EQ(motor[1].data(), Pattern(65'600, 3));
  EXPECT_EQ(motor[2].data(), Pattern(7, 5));
  // Frame numbers count per channel from 1: this is the sixth send overall but the third on
  // "motor".
  EXPECT_EQ(motor[2].framecount(), 3);
  EXPECT_EQ(motor[0].senderid(), "user-1");
  auto vision = pair.robotInbox.Of("vision");
  EXPECT_EQ(vision[0].data(), Pattern(200'000, 1));
  EXPECT_EQ(vision[1].data(), Pattern(10, 4));

  // Robot to user on the robot's outputs, "vision" among them both ways.
  for (int i = 0; i < 3; ++i) {
    // The robot opens nothing itself; it sends on the channels the user created. Seeds from 100
    // and 200 keep these patterns apart from the user's, which matters on "vision" where both
    // sides send.
    Message m = Sample(Pattern(150'000 + i, 100 + i));
    ASSERT_EQ(pair.robot->SetModality("vision", m), nullptr);
    Message p = Sample(Pattern(50, 200 + i));
    ASSERT_EQ(pair.robot->SetModality("proprioception", p), nullptr);
  }
  ASSERT_TRUE(pair.userInbox.WaitFor("vision", 3, kDeliver));
  ASSERT_TRUE(pair.userInbox.WaitFor("proprioception", 3, kDeliver));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pair.userInbox.Of("vision")[static_cast<std::size_t>(i)].data(), Pattern(150'000 + i, 100 + i));
    EXPECT_EQ(pair.userInbox.Of("proprioception")[static_cast<std::size_t>(i)].data(), Pattern(50, 200 + i));
  }
  EXPECT_TRUE(pair.userInbox.Of("supervisor").empty()) << "time sync is never delivered";

  // Time sync ran on "supervisor" both ways.
  EXPECT_TRUE(WaitUntil([&] { return pair.userNtp->RTT() > 0 && pair.robotNtp->RTT() > 0; }, kDeliver));

  // The bitrate controller saw what the user sent.
  Channel record;
  ASSERT_TRUE(pair.user->BWControl()->OutputChannel("motor", record));
  EXPECT_FALSE(record.firstFrame);

  // After close: 32 for sending, checking and opening again.
  EXPECT_EQ(pair.user->CloseModality("motor"), nullptr);
  EXPECT_FALSE(pair.user->ChannelOpened("motor"));
  Message m = Sample("late");
  auto e = pair.user->SetModality("motor", m);
  EXPECT_EQ(Code(e), 32);
  EXPECT_EQ(Text(e), "Channel motor not open");
  // A closed modality reports an error here, unlike one that is merely not connected yet, which
  // gives false and no error.
  auto [open, error] = pair.user->CheckOpen("motor", -1);
  EXPECT_FALSE(open);
  EXPECT_EQ(Code(error), 32);
  EXPECT_EQ(Text(error), "motor Channel is not initialised");
  // Closing a modality is final for this manager: its slot is gone, so opening and closing it
  // again both fail.
  EXPECT_EQ(Text(pair.user->OpenModality("motor", "reliable")), "motor Channel is not initialised");
  EXPECT_EQ(Text(pair.user->CloseModality("motor")), "Channel motor not open");
  // Other channels go on.
  Message v = Sample("still");
  EXPECT_EQ(pair.user->SetModality("voice", v), nullptr);
  ASSERT_TRUE(pair.robotInbox.WaitFor("voice", 2, kDeliver));

  EXPECT_EQ(pair.user->CloseManager(), nullptr);
  EXPECT_EQ(pair.robot->CloseManager(), nullptr);
  EXPECT_FALSE(pair.user->Connected());
  EXPECT_EQ(Code(pair.user->SetModality("voice", v)), 32);
}

TEST_F(LoopbackTest, SlowDeliveryOnOneChannelDoesNotHoldUpAnother) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> visionHeld{false};
  // The hook runs on the robot's delivery worker before the message enters the inbox. That is why
  // the inbox for "vision" is still empty while the hook waits.
  pair.robotHook = [&](const std::string& label, const Message&) {
    if (label == "vision") {
      visionHeld.store(true);
      released.wait();
    }
  };
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.user->Connected(); }, kConnect));
  ASSERT_TRUE(pair.OpenAll(kConnect));

  Message frame = Sample(Pattern(300'000, 1));
  ASSERT_EQ(pair.user->SetModality("vision", frame), nullptr);
  // The "motor" messages go out only once the "vision" worker is known to be stuck; otherwise they
  // could pass merely because the large frame was still travelling.
  ASSERT_TRUE(WaitUntil([&] { return visionHeld.load(); }, kDeliver));
  for (int i = 0; i < 20; ++i) {
    Message m = Sample("motor " + std::to_string(i));
    ASSERT_EQ(pair.user->SetModality("motor", m), nullptr);
  }
  EXPECT_TRUE(pair.robotInbox.WaitFor("motor", 20, kDeliver)) << "motor waited for vision";
  EXPECT_TRUE(pair.robotInbox.Of("vision").empty());
  release.set_value();
  EXPECT_TRUE(pair.robotInbox.WaitFor("vision", 1, kDeliver));
}

TEST_F(LoopbackTest, MessagesThatCannotTravelAreRefusedWithoutLeavingAGap) {
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.user->Connected(); }, kConnect));
  ASSERT_TRUE(pair.OpenAll(kConnect));
  struct Case {
    const char* name;
    std::size_t data;
    std::size_t idBytes;  // sender and receiver id, each; 0: the usual ones
    const char* text;
  };
  // The first case is refused for its total size. In the second, 100,000 bytes must be split, and
  // two ids of 300 bytes each leave too little room in a part, which is where the 600 in the text
  // comes from.
  const std::vector<Case> cases = {
      {"more than 100 parts", kMaxFrameBytes, 0, "exceeds the 6500000 bytes"},
      {"parts too large for long ids", 100'000, 300,
       "exceed the 65536 bytes a data-channel message can carry: sender and receiver ids of 600 bytes are too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Sample(std::string(c.data, 'b'));
    if (c.idBytes > 0) {
      m.set_senderid(std::string(c.idBytes, 's'));
      m.set_receiverid(std::string(c.idBytes, 'r'));
    }
    auto e = pair.user->SetModality("vision", m);
    // 28 tells a message that cannot be sent apart from 32, a channel that is not open.
    EXPECT_EQ(Code(e), 28);
    EXPECT_NE(Text(e).find(c.text), std::string::npos) << Text(e);
  }
  // Long ids on a message that travels whole are fine.
  Message whole = Sample("whole");
  whole.set_senderid(std::string(300, 's'));
  whole.set_receiverid(std::string(300, 'r'));
  ASSERT_EQ(pair.user->SetModality("vision", whole), nullptr);
  Message next = Sample("next");
  ASSERT_EQ(pair.user->SetModality("vision", next), nullptr);
  ASSERT_TRUE(pair.robotInbox.WaitFor("vision", 2, kDeliver)) << "a gap would hold these frames back";
  // The first accepted message is number 1, so the two refusals used up no numbers. Had they done
  // so, the receiver would wait for frames that never come.
  EXPECT_EQ(pair.robotInbox.Of("vision")[0].framecount(), 1);
  EXPECT_EQ(pair.robotInbox.Of("vision")[1].data(), "next");
}

TEST_F(LoopbackTest, ConcurrentClosesReturnOnlyWhenTheCloseIsDone) {
  // The robot's "vision" delivery hangs, so closing the robot (which joins
  // that channel's worker) takes as long as the test wants.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  pair.robotHook = [&](const std::string& label, const Message&) {
    // Only the first "vision" delivery blocks; exchange lets later ones through.
    if (label == "vision" && !held.exchange(true)) released.wait();
  };
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.user->Connected(); }, kConnect));
  ASSERT_TRUE(pair.OpenAll(kConnect));
  Message m = Sample("hold");
  ASSERT_EQ(pair.user->SetModality("vision", m), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }, kDeliver));

  // Either call may turn out to be the one that does the closing. The explicit async policy
  // matters: a deferred call would not start until get, and the timeout checks would mean nothing.
  auto first = std::async(std::launch::async, [&] { return pair.robot->CloseManager(); });
  auto second = std::async(std::launch::async, [&] { return pair.robot->CloseManager(); });
  // Neither may report the close done while it still waits for the worker.
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
  // No further wait is needed, since the second call has already had the 300 ms spent on the
  // first.
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "a second close returned before the first finished";
  release.set_value();
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_FALSE(pair.robot->Connected());
  EXPECT_EQ(pair.robot->CloseManager(), nullptr) << "a later close returns at once";
}

TEST_F(LoopbackTest, ClosingFromInsideADeliveryEndsDelivery) {
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  pair.robotHook = [&](const std::string& label, const Message&) {
    // The label is tested first, so calls counts "motor" deliveries only, and just the first of
    // them goes on to close the manager.
    if (label != "motor" || calls.fetch_add(1) != 0) return;
    // This closes the manager from a worker that the close itself has to end, so it must return
    // without waiting for its own thread.
    EXPECT_EQ(pair.robot->CloseManager(), nullptr);
    closed.store(true);
  };
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.user->Connected(); }, kConnect));
  ASSERT_TRUE(pair.OpenAll(kConnect));
  for (int i = 0; i < 5; ++i) {
    Message m = Sample("motor " + std::to_string(i));
    auto e = pair.user->SetModality("motor", m);
    // How many of the five sends get through depends on timing, so the test relies only on the
    // first being delivered.
    if (e != nullptr) break;  // the robot's close reached this side
  }
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }, kDeliver));
  // A later close from another thread returns that close's result.
  EXPECT_EQ(pair.robot->CloseManager(), nullptr);
  // The message whose hook closed the manager is still recorded, because the inbox takes it after
  // the hook returns.
  ASSERT_TRUE(pair.robotInbox.WaitFor("motor", 1, kDeliver));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1) << "delivered after the manager was closed";
  EXPECT_EQ(pair.robotInbox.Of("motor").size(), 1u);
}

TEST_F(LoopbackTest, SendingWhileTheModalityClosesIsSafe) {
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(WaitUntil([&] { return pair.user->Connected(); }, kConnect));
  ASSERT_TRUE(pair.OpenAll(kConnect));
  std::atomic<bool> stop{false};
  std::atomic<bool> managerClosing{false};
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // The thread number is copied because the loop variable changes; the rest is shared by
    // reference, so the threads must be joined before this function ends.
    senders.emplace_back([&, t] {
      while (!stop.load()) {
        // Thread 0 sends 70,000 bytes, more than one data-channel message can carry, so a close
        // can also fall between the parts of a frame.
        Message m = Sample(Pattern(t == 0 ? 70'000 : 200, static_cast<unsigned>(t)));
        auto e = pair.user->SetModality("motor", m);
        // Three outcomes are allowed: sent, refused with 32, or 28 once the manager is closing.
        // The flag is read after the send has returned, and set before CloseManager is called, so
        // a 28 caused by that close is not counted as a failure.
        if (e == nullptr)
          ++sent;
        else if (e->code() == 32)
          ++refused;
        else if (!(managerClosing.load() && e->code() == 28))  // a send that raced the peer's close
          ADD_FAILURE() << orvane_error::ToString(e);
      }
    });
  }
  // Shows that the senders are really at work before the modality is closed under them.
  ASSERT_TRUE(WaitUntil([&] { return sent.load() > 20; }, kDeliver));
  EXPECT_EQ(pair.user->CloseModality("motor"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return refused.load() > 0; }, kDeliver));
  // And the whole manager goes while they still try.
  managerClosing.store(true);
  pair.user->CloseManager();
  // Set only after CloseManager has returned, so sends keep coming during the whole close.
  stop.store(true);
  for (auto& s : senders) s.join();
}

}  // namespace
}  // namespace orvane_transport
