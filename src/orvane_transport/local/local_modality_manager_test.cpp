/*
 * Exercises the local modality manager end to end over real loopback connections. In the fixture's
 * tests a user-side manager dials a stub robot, or a bare listener where the robot must refuse to
 * read or vanish, while one test pairs two managers. Messages are told apart by frame count, which
 * shows order, loss and dropping on either ring. Both of a modality's loops run on their own
 * threads, so the tests wait for a condition, such as the end of the receive loop, before checking
 * what depends on it. Errors are compared by numeric code and often by exact text, so rewording
 * one breaks tests here.
 */
#include "orvane_transport/local/local_modality_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fixtures/common/test_log_environment.h"
#include "fixtures/robots/local_peer.h"
#include "orvane_perf/log.h"

namespace orvane_transport {
namespace {

using namespace std::chrono_literals;
using qox_test::LocalRobotStub;

// Upper bound of a wait, not a delay: waits end as soon as their condition holds, so only a
// failing run spends the full five seconds.
constexpr int kWaitMs = 5000;
// The client type picks the connection's direction in OpenModality: a user dials, a robot listens.
constexpr orvane_common::ClientTypeEnum kUser = orvane_common::ClientTypeUser;
constexpr orvane_common::ClientTypeEnum kRobot = orvane_common::ClientTypeRobot;

// The run's log in a throw-away HOME, so tests can look for the lines written.
[[maybe_unused]] const auto* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new qox_test::TestLogEnvironment("local-manager-test"));

// Looks for a substring, so a caller can pass just the fixed part of a line, as with "Write error:
// ", whose tail varies.
bool Logged(const std::string& text) { return orvane_perf::CurrentLogCopy().find(text) != std::string::npos; }

// The frame count is the message's identity in these tests; the other fields are the same each
// time, and data serves only to give a message its size.
Message Numbered(int64_t n, std::string data = "") {
  Message m;
  m.set_senderid("u1");
  m.set_receiverid("r1");
  m.set_clienttype(2);
  m.set_action(11);
  m.set_framecount(n);
  m.set_data(std::move(data));
  return m;
}

// A failed ASSERT_NE leaves this helper before the null error is used, but the calling test goes
// on.
void ExpectError(const Error& e, int32_t code, const std::string& text) {
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->success());
  EXPECT_EQ(e->code(), code);
  EXPECT_EQ(e->description(), text);
}

// Polls about once a millisecond. The condition runs at least once and usually many times, so one
// that sends or gets messages repeats that effect on every round.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LocalModalityManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own robot and manager. The null clock estimator is fine here, since
  // SetupManager keeps only the client type.
  void SetUp() override {
    ASSERT_TRUE(robot_.Start());
    ASSERT_EQ(manager_.SetupManager(kUser, {"motor"}, {"vision"}, nullptr), nullptr);
  }

  Error Open(const std::string& name) {
    return manager_.OpenModality(name, "reliable", robot_.OpenModalityPort(name), "127.0.0.1");
  }

  // Declared before the manager and so destroyed after it: modalities still open at the end of a
  // test are closed while the robot still exists.
  LocalRobotStub robot_;
  LocalModalityManager manager_;
};

TEST_F(LocalModalityManagerTest, MessagesFlowBothWaysInOrder) {
  ASSERT_EQ(Open("motor"), nullptr);
  // The 2 is kUser as the log prints it, the same value that opens the next line looked for.
  EXPECT_TRUE(Logged("Setting up Local channel manager in 2 mode"));
  EXPECT_TRUE(Logged("2 Opening motor modality channel"));
  // The two halves answer different questions: the error says whether the name is known, the flag
  // whether its connection is up.
  auto [open, err] = manager_.CheckOpen("motor");
  EXPECT_TRUE(open);
  EXPECT_EQ(err, nullptr);

  for (int i = 1; i <= 3; ++i) EXPECT_EQ(manager_.SetModality("motor", Numbered(i)), nullptr);
  std::vector<Message> got = robot_.WaitMessages("motor", 3, kWaitMs);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].framecount(), i + 1);

  // Numbers 11 to 13 cannot be mistaken for the 1 to 3 sent the other way.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(robot_.Send("motor", Numbered(10 + i)));
  for (int i = 1; i <= 3; ++i) {
    auto [message, failure] = manager_.GetModality("motor", -1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->framecount(), 10 + i);
    EXPECT_EQ(failure, nullptr);
  }
  EXPECT_TRUE(Logged("motor modality set loop started"));
  EXPECT_TRUE(Logged("motor modality get loop started"));
}

// The second open finds the name in the map and answers success before it makes a transport, so no
// second dial happens. The message that follows proves the first connection still works before the
// connections are counted.
TEST_F(LocalModalityManagerTest, OpeningAnOpenNameKeepsTheFirstConnection) {
  ASSERT_EQ(Open("motor"), nullptr);
  ASSERT_EQ(Open("motor"), nullptr);
  EXPECT_TRUE(Logged("motor modality channel is already open"));
  ASSERT_EQ(manager_.SetModality("motor", Numbered(1)), nullptr);
  ASSERT_EQ(robot_.WaitMessages("motor", 1, kWaitMs).size(), 1u);
  EXPECT_EQ(robot_.Connections("motor"), 1);
}

TEST_F(LocalModalityManagerTest, GetWithTriesAnswersNoDataWhenNothingCame) {
  ASSERT_EQ(Open("vision"), nullptr);
  // Two paths to the same answer: 0 tries the ring once, 5 waits until a deadline 5 ms away. Both
  // end in nothingCame, which gives code 54.
  for (int tries : {0, 5}) {
    auto [message, failure] = manager_.GetModality("vision", tries);
    EXPECT_FALSE(message);
    ExpectError(failure, 54, "Get modality no data");
  }
}

TEST_F(LocalModalityManagerTest, AReadFailureComesWithTheNextMessageOnce) {
  ASSERT_EQ(Open("vision"), nullptr);
  ASSERT_TRUE(robot_.Send("vision", Numbered(1)));
  auto [first, none] = manager_.GetModality("vision", -1);
  ASSERT_TRUE(first);
  EXPECT_EQ(none, nullptr);

  // A value of a type the robot never defined (the stream stays in step), then a message.
  ASSERT_TRUE(robot_.SendBytes("vision", std::string("\x03\xFF\x90\x00", 4)));
  ASSERT_TRUE(robot_.Send("vision", Numbered(2)));
  // The stream did not end, so the receive loop stored the failure, read on and only then queued
  // message 2. That order is why the failure is sure to be there when message 2 is taken.
  auto [second, failure] = manager_.GetModality("vision", -1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->framecount(), 2);
  ExpectError(failure, 29, "object stream: type id 72 not defined");

  // takeReadFailure empties the stored error as it hands it out, so message 3 comes without one.
  ASSERT_TRUE(robot_.Send("vision", Numbered(3)));
  auto [third, clean] = manager_.GetModality("vision", -1);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->framecount(), 3);
  EXPECT_EQ(clean, nullptr);
}

TEST_F(LocalModalityManagerTest, TheRobotsEndComesOnlyWithAWaitingMessage) {
  ASSERT_EQ(Open("vision"), nullptr);
  ASSERT_EQ(Open("audition"), nullptr);
  ASSERT_TRUE(robot_.Send("vision", Numbered(1)));
  ASSERT_TRUE(robot_.Send("vision", Numbered(2)));
  robot_.CloseModality("vision");
  robot_.CloseModality("audition");
  // Both messages and the end of the stream must be in place first; otherwise message 1 could be
  // taken before the end was recorded and come without it.
  ASSERT_TRUE(WaitUntil([&] { return manager_.ReceiveEnded("vision") && manager_.ReceiveEnded("audition"); }));

  // The ring holds 1 and 2 and the stored failure is the EOF. The first get answers 1 with EOF,
  // the second 2 with none, the third finds nothing. A clean end is not kept as a broken stream,
  // so that third answer is "no data".
  auto [m1, eof] = manager_.GetModality("vision", 5);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->framecount(), 1);
  ExpectError(eof, 31, "EOF");
  auto [m2, none] = manager_.GetModality("vision", 5);
  ASSERT_TRUE(m2);
  EXPECT_EQ(none, nullptr);
  auto [m3, noData] = manager_.GetModality("vision", 5);
  EXPECT_FALSE(m3);
  ExpectError(noData, 54, "Get modality no data");

  // Nothing waiting: the end is dropped and the answer is "no data".
  auto [a, aErr] = manager_.GetModality("audition", 5);
  EXPECT_FALSE(a);
  ExpectError(aErr, 54, "Get modality no data");
  // The robot's end takes the connection down, so the host is told the
  // modality is closed instead of sending into nothing.
  auto [open, held] = manager_.CheckOpen("audition");
  // The name stays in the map until it is closed here, so the flag is false while the error is
  // still null.
  EXPECT_FALSE(open);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(manager_.CloseModality("audition"), nullptr);
}

TEST_F(LocalModalityManagerTest, CloseEndsTheLoopsAndForgetsTheName) {
  ASSERT_EQ(Open("motor"), nullptr);
  // The close joins both loops before it returns, so their "finished" lines can be looked for at
  // once. The robot notices the end in its own time, hence the wait for it below.
  EXPECT_EQ(manager_.CloseModality("motor"), nullptr);
  EXPECT_TRUE(Logged("Closing motor modality"));
  EXPECT_TRUE(Logged("motor modality set loop finished"));
  EXPECT_TRUE(Logged("motor modality get loop finished"));
  EXPECT_TRUE(robot_.WaitModalityEnded("motor", kWaitMs));

  // The close also erased the name, so every later call fails in the manager's lookup and never
  // reaches a modality.
  ExpectError(manager_.CloseModality("motor"), 32, "Channel motor not open");
  auto [open, err] = manager_.CheckOpen("motor");
  EXPECT_FALSE(open);
  ExpectError(err, 32, "Channel motor not open");
  ExpectError(manager_.SetModality("motor", Numbered(1)), 32, "Channel motor not open");
  ExpectError(manager_.GetModality("motor", 5).second, 32, "Channel motor not open");

  // Opened again: a new connection.
  ASSERT_EQ(Open("motor"), nullptr);
  ASSERT_EQ(manager_.SetModality("motor", Numbered(7)), nullptr);
  ASSERT_EQ(robot_.WaitMessages("motor", 1, kWaitMs).size(), 1u);
  EXPECT_EQ(robot_.Connections("motor"), 2);
}

TEST_F(LocalModalityManagerTest, CloseReleasesAHostThreadWaitingForAMessage) {
  ASSERT_EQ(Open("vision"), nullptr);
  auto waiting = std::async(std::launch::async, [&] { return manager_.GetModality("vision", -1); });
  // A timeout here shows that the get is really waiting. It does so without the manager's lock,
  // which the close below needs, and its own shared pointer keeps the modality alive once the name
  // is erased.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(manager_.CloseModality("vision"), nullptr);
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  // The stop flag is set before the receive ring is closed, so the woken get answers "not open"
  // rather than the end of the connection.
  auto [message, err] = waiting.get();
  EXPECT_FALSE(message);
  ExpectError(err, 32, "Channel vision not open");
}

TEST_F(LocalModalityManagerTest, AHeldUpSendKeepsTheTenNewestMessages) {
  // A robot that takes the connection but does not read.
  qox_test::PeerListener listener;
  ASSERT_TRUE(listener.Listen());
  ASSERT_EQ(manager_.OpenModality("motor", "reliable", listener.Port(), "127.0.0.1"), nullptr);
  std::unique_ptr<qox_test::PeerSocket> peer = listener.Accept(kWaitMs);
  ASSERT_NE(peer, nullptr);

  // 60 messages of 512 KiB: far more than the ring and the kernel buffers
  // hold while the peer does not read (its receive buffer stays at its first
  // size; the sending side grows to 4 MiB at most).
  constexpr int kCount = 60;
  const std::string payload(512 * 1024, 'p');
  // No set may block or fail although nobody reads: what the connection does not take goes to the
  // ring. Ten slots of 512 KiB are about 5 MiB, far below the ring's 64 MiB, so the slot count is
  // the limit that drops messages.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(manager_.SetModality("motor", Numbered(i, payload)), nullptr);

  qox_test::PeerStream stream(*peer);
  std::vector<int64_t> received;
  // The newest message is never the one dropped, so number 59 is sure to come and ends the loop.
  while (received.empty() || received.back() != kCount - 1) {
    Message m;
    ASSERT_EQ(stream.Read(m, kWaitMs), nullptr);
    received.push_back(m.framecount());
  }
  EXPECT_LT(received.size(), static_cast<size_t>(kCount));  // the oldest unsent ones were dropped
  // Gaps are allowed, reordering and repeats are not.
  for (size_t i = 1; i < received.size(); ++i) EXPECT_LT(received[i - 1], received[i]);
  ASSERT_GE(received.size(), 10u);
  // The last ten received must be 50 to 59 without a gap: for i = 0 the tenth from the end is 60 -
  // 10 = 50.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(received[received.size() - 10 + i], kCount - 10 + i);
  EXPECT_EQ(manager_.CloseModality("motor"), nullptr);
}

TEST_F(LocalModalityManagerTest, ASendFailureComesWithALaterSet) {
  qox_test::PeerListener listener;
  ASSERT_TRUE(listener.Listen());
  ASSERT_EQ(manager_.OpenModality("motor", "reliable", listener.Port(), "127.0.0.1"), nullptr);
  std::unique_ptr<qox_test::PeerSocket> peer = listener.Accept(kWaitMs);
  ASSERT_NE(peer, nullptr);
  peer.reset();  // the robot goes away: writes fail once the reset arrives

  Error failure;
  // The first sets may succeed, because the system can accept bytes before the reset arrives; so
  // sets are repeated until one answers a failure.
  ASSERT_TRUE(WaitUntil([&] {
    failure = manager_.SetModality("motor", Numbered(1, std::string(64 * 1024, 'x')));
    return failure != nullptr;
  }));
  EXPECT_EQ(failure->code(), 28);
  EXPECT_TRUE(Logged("Write error: "));
  EXPECT_EQ(manager_.CloseModality("motor"), nullptr);
}

TEST_F(LocalModalityManagerTest, OnceASendFailedEveryLaterSetAnswersTheFailure) {
  qox_test::PeerListener listener;
  ASSERT_TRUE(listener.Listen());
  ASSERT_EQ(manager_.OpenModality("motor", "reliable", listener.Port(), "127.0.0.1"), nullptr);
  std::unique_ptr<qox_test::PeerSocket> peer = listener.Accept(kWaitMs);
  ASSERT_NE(peer, nullptr);
  peer.reset();

  Error first;
  ASSERT_TRUE(WaitUntil([&] {
    first = manager_.SetModality("motor", Numbered(1, std::string(64 * 1024, 'x')));
    return first != nullptr;
  }));
  // Back to back, faster than the send loop could fail each one on its own.
  for (int i = 0; i < 50; ++i) {
    // The failure that cut the stream is kept and checked first in SetModality, so these sets
    // neither write nor queue anything.
    Error again = manager_.SetModality("motor", Numbered(2 + i));
    ASSERT_NE(again, nullptr) << "set " << i << " after the failure answered success";
    EXPECT_EQ(again->code(), 28);
  }
  // This needs a wait: sendDone stores the failure before it marks the peer as ended, so a set can
  // answer the failure a moment before the modality counts as down.
  EXPECT_TRUE(WaitUntil([&] { return !manager_.CheckOpen("motor").first; }));
  EXPECT_EQ(manager_.CloseModality("motor"), nullptr);
}

// A stream message the robot begins and never ends: cut by the robot, or
// left hanging on a live connection.
TEST_F(LocalModalityManagerTest, AMessageLeftUnfinishedIsReportedByTheNextGet) {
  // Must come before the opens, since a modality gets its copy of the limit when it is opened.
  manager_.mMessageStallLimit = 200ms;
  struct Case {
    const char* name;
    bool cut;
    const char* text;
  };
  for (const Case& c : {Case{"vision", true, "unexpected EOF"},
                        Case{"audition", false, "read: no data for 200 ms inside a message"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Open(c.name), nullptr);
    ASSERT_TRUE(robot_.Send(c.name, Numbered(1)));
    // A body of 100 bytes announced, 10 sent.
    ASSERT_TRUE(robot_.SendBytes(c.name, std::string("\x64\x02", 2) + std::string(10, 'b')));
    if (c.cut) robot_.CloseModality(c.name);

    // The failure beside message 1 is not checked, because the receive loop may or may not have
    // met the unfinished message by then. Taking it here loses nothing: a broken stream is also
    // kept apart.
    auto [m1, none] = manager_.GetModality(c.name, 5000);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->framecount(), 1);
    Error reported;
    // Until the receive loop has ended, an empty ring answers code 54; the case left hanging gets
    // there only after the 200 ms limit.
    ASSERT_TRUE(WaitUntil([&] {
      auto [m, e] = manager_.GetModality(c.name, 5);
      EXPECT_FALSE(m);
      reported = e;
      return e && e->code() != 54;
    }));
    ExpectError(reported, 29, c.text);
    // It stays reported, and the modality counts as down.
    ExpectError(manager_.GetModality(c.name, 0).second, 29, c.text);
    // No wait is needed: the receive loop marks the peer as ended before it reports its own end,
    // which the failure above depended on.
    EXPECT_FALSE(manager_.CheckOpen(c.name).first);
    EXPECT_EQ(manager_.CloseModality(c.name), nullptr);
  }
}

TEST_F(LocalModalityManagerTest, ReceivedMessagesAreBoundedInBytes) {
  ASSERT_EQ(Open("vision"), nullptr);
  // Nine messages of 9 MiB while the host does not read: within the ten
  // slots, beyond the byte bound.
  constexpr int kCount = 9;
  // Nine of these make 81 MiB against a bound of 64 MiB. At most seven fit, 63 MiB, so the oldest
  // must go although only nine slots are in use.
  const std::string payload(9u << 20, 'v');
  for (int i = 1; i <= kCount; ++i) ASSERT_TRUE(robot_.Send("vision", Numbered(i, payload)));
  ASSERT_TRUE(robot_.Send("vision", Numbered(kCount + 1)));
  // Everything sent has been taken in once the receive loop has met the end.
  robot_.CloseModality("vision");
  ASSERT_TRUE(WaitUntil([&] { return manager_.ReceiveEnded("vision"); }));
  EXPECT_TRUE(Logged("vision modality: dropping the oldest received messages"));

  std::vector<int64_t> got;
  size_t bytes = 0;
  while (got.empty() || got.back() != kCount + 1) {
    // The error is left unchecked, as the end of the stream comes with the first message taken.
    auto [m, e] = manager_.GetModality("vision", 5000);
    ASSERT_TRUE(m);
    got.push_back(m->framecount());
    bytes += m->data().size();
  }
  EXPECT_LE(bytes, kModalityRingBytes);
  // Also keeps the index of the last but one valid; that entry must be message 9, the last large
  // one, just ahead of the small message 10.
  ASSERT_GE(got.size(), 3u);
  EXPECT_LT(got.size(), static_cast<size_t>(kCount + 1));  // the oldest were dropped
  EXPECT_EQ(got[got.size() - 2], kCount);                  // the newest kept, in order
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
  EXPECT_EQ(manager_.CloseModality("vision"), nullptr);
}

TEST_F(LocalModalityManagerTest, FailedOpensStoreNothing) {
  // Nobody listens on this port, so the dial itself fails; the two cases below are refused before
  // a transport is made.
  const uint16_t unused = qox_test::UnusedPort();
  Error e = manager_.OpenModality("motor", "reliable", unused, "127.0.0.1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 26);
  EXPECT_TRUE(Logged("Error opening motor channel modality"));
  EXPECT_FALSE(manager_.CheckOpen("motor").first);

  ExpectError(manager_.OpenModality("motor", "fast", robot_.OpenModalityPort("motor"), "127.0.0.1"), 1,
              "Incorrect value for type TransportReliability");
  EXPECT_TRUE(Logged("Reliability parameter incorrect"));

  LocalModalityManager odd;
  // Set-up takes any client type; 7 is neither user nor robot, and only the open turns it down.
  ASSERT_EQ(odd.SetupManager(7, {}, {}, nullptr), nullptr);
  ExpectError(odd.OpenModality("motor", "reliable", robot_.OpenModalityPort("motor"), "127.0.0.1"), 1,
              "Incorrect value for type LocalConnMode");
  // Neither refused open reached the robot, though both were given a port it listens on.
  EXPECT_EQ(robot_.Connections("motor"), 0);
}

TEST_F(LocalModalityManagerTest, CloseManagerClosesEveryModality) {
  ASSERT_EQ(Open("motor"), nullptr);
  ASSERT_EQ(Open("vision"), nullptr);
  EXPECT_EQ(manager_.CloseManager(), nullptr);
  EXPECT_TRUE(Logged("Closing Local Modality Manager"));
  EXPECT_TRUE(robot_.WaitModalityEnded("motor", kWaitMs));
  EXPECT_TRUE(robot_.WaitModalityEnded("vision", kWaitMs));
  // Closing the manager empties its map, so these names are unknown now, not merely disconnected.
  EXPECT_FALSE(manager_.CheckOpen("motor").first);
  EXPECT_FALSE(manager_.CheckOpen("vision").first);

  // Without a set-up the close returns early, and that counts as success.
  LocalModalityManager neverSetUp;
  EXPECT_EQ(neverSetUp.CloseManager(), nullptr);
}

// The robot's side of the same design listens; a user-side manager dials it.
TEST(LocalModalityManagerRoles, ARobotSideManagerListensForTheUser) {
  const uint16_t port = qox_test::UnusedPort();
  LocalModalityManager robot;
  ASSERT_EQ(robot.SetupManager(kRobot, {}, {}, nullptr), nullptr);
  // Opening a listening modality does not wait for a peer; its receive loop does that. The robot
  // has to open first so that the user's dial finds a listener.
  ASSERT_EQ(robot.OpenModality("vision", "reliable", port, ""), nullptr);
  EXPECT_FALSE(robot.CheckOpen("vision").first);  // no peer yet

  LocalModalityManager user;
  ASSERT_EQ(user.SetupManager(kUser, {}, {}, nullptr), nullptr);
  ASSERT_EQ(user.OpenModality("vision", "reliable", port, "127.0.0.1"), nullptr);
  // The user's dial can return before the robot's side has taken the connection, so the robot
  // sends only once it sees its peer.
  ASSERT_TRUE(WaitUntil([&] { return robot.CheckOpen("vision").first; }));

  ASSERT_EQ(robot.SetModality("vision", Numbered(5)), nullptr);
  auto [toUser, e1] = user.GetModality("vision", -1);
  ASSERT_TRUE(toUser);
  EXPECT_EQ(toUser->framecount(), 5);
  ASSERT_EQ(user.SetModality("vision", Numbered(6)), nullptr);
  auto [toRobot, e2] = robot.GetModality("vision", -1);
  ASSERT_TRUE(toRobot);
  EXPECT_EQ(toRobot->framecount(), 6);

  EXPECT_EQ(user.CloseManager(), nullptr);
  EXPECT_EQ(robot.CloseManager(), nullptr);
}

// Many host threads setting and getting while the robot echoes, then a close
// in the middle of it all: no lost wake-up, no hang, no race (ThreadSanitizer).
TEST_F(LocalModalityManagerTest, HostThreadsAndLoopsRunTogether) {
  robot_.EchoModalities(true);
  ASSERT_EQ(Open("motor"), nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> host;
  for (int t = 0; t < 3; ++t) {
    host.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Each thread has its own range of numbers. Results are ignored because any of these calls
        // may meet the close, after which they answer that the channel is not open.
        manager_.SetModality("motor", Numbered(t * 100000 + i));
        manager_.GetModality("motor", 1);
        manager_.CheckOpen("motor");
      }
    });
  }
  ASSERT_FALSE(robot_.WaitMessages("motor", 50, kWaitMs).size() < 50);
  EXPECT_EQ(manager_.CloseModality("motor"), nullptr);
  // Stopped only after the close, so the threads also run across it and against the erased name.
  stop.store(true);
  for (std::thread& t : host) t.join();
}

}  // namespace
}  // namespace orvane_transport
