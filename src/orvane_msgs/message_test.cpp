/*
 * Checks the envelope constructors, the log texts and the version stamp. The version strings are
 * process-wide state: one test needs them never set, and others set them, so the result of the
 * first depends on running before any of those. The last test builds messages on several threads
 * while another thread keeps changing the versions.
 */
#include "orvane_msgs/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "orvane_msgs/version.h"

namespace orvane_msgs {
namespace {

// Stops the build if Message turns into a wrapper type, which would need a conversion before it
// could be serialized or parsed.
static_assert(std::is_same_v<Message, qox::message::OrvaneMessage>);

// Runs first in its own process (CTest runs each test alone), before any VersionSet.
TEST(MessageTest, CoreVersionIsUndefinedUntilSet) {
  EXPECT_EQ(BuildClientVersion(), "undefined");
  EXPECT_EQ(BuildCoreVersion(), "undefined");
  EXPECT_EQ(BuildMessagesVersion(), "undefined");
  EXPECT_EQ(BuildDate(), "undefined");
  EXPECT_EQ(NewBytesMessage("u1", "r1", orvane_common::ClientTypeUser, 8, "").coreversion(), "undefined");
}

// Sets every version text to a different value, so a getter that returned its neighbour's text
// would be noticed.
TEST(MessageTest, NewMessageStampsTimeVersionAndSample) {
  VersionSet("c1", "core9", "m1", "2025-01-01");
  EXPECT_EQ(BuildClientVersion(), "c1");
  EXPECT_EQ(BuildMessagesVersion(), "m1");
  EXPECT_EQ(BuildDate(), "2025-01-01");

  DataMessage sample;
  sample.set_data_type(DataMessage::STRING);
  sample.set_data("abc");
  // A lower bound taken just before the call, in Unix nanoseconds. A stamp in milliseconds would
  // be about a million times smaller and fail the comparison below.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto [m, err] = NewMessage("u1", "r1", orvane_common::ClientTypeUser, SignalAction::SetModality, sample);
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->senderid(), "u1");
  EXPECT_EQ(m->receiverid(), "r1");
  EXPECT_EQ(m->clienttype(), 2u);
  EXPECT_EQ(m->action(), 11u);
  // Neither this nor the success flag is set by the constructor; both are the defaults of a new
  // message.
  EXPECT_EQ(m->actionstate(), ActionState::Request);
  EXPECT_FALSE(m->success());
  EXPECT_FALSE(m->has_error());
  EXPECT_EQ(m->coreversion(), "core9");
  EXPECT_GE(m->timestamp(), before);

  DataMessage back;
  ASSERT_TRUE(back.ParseFromString(m->data()));
  EXPECT_EQ(back.data(), "abc");
}

// A default sample serializes to zero bytes. That must still give a message and no error, so an
// empty payload cannot be taken as a sign of failure.
TEST(MessageTest, ZeroSampleGivesEmptyData) {
  auto [m, err] = NewMessage("", "", orvane_common::ClientTypeUser, SignalAction::OpenModality, DataMessage{});
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->data().empty());
}

TEST(MessageTest, BytesMessageTakesPayloadWithoutCopy) {
  // One MiB is far too long for the string's inline buffer, so the text lives on the heap and a
  // move keeps its address. With a short text the address would change even without a real copy.
  std::string payload(1 << 20, 'x');
  const char* buffer = payload.data();
  Message m = NewBytesMessage("u1", "r1", orvane_common::ClientTypeUser, SignalAction::Connect, std::move(payload));
  EXPECT_EQ(m.data().data(), buffer);
  EXPECT_EQ(m.data().size(), size_t{1} << 20);
  EXPECT_EQ(m.action(), 9u);
}

TEST(MessageTest, CreateRequestClearsReplyMarks) {
  Message m = NewBytesMessage("", "", orvane_common::ClientTypeUser, SignalAction::GetRobots, "geo");
  m.set_actionstate(ActionState::Reply);
  m.set_success(true);
  CreateRequest(m);
  EXPECT_EQ(m.actionstate(), 0u);
  EXPECT_FALSE(m.success());
  EXPECT_EQ(m.data(), "geo");
}

TEST(MessageTest, TextForm) {
  Message m;
  m.set_action(11);
  m.set_clienttype(2);
  m.set_senderid("u1");
  m.set_timestamp(5);
  EXPECT_EQ(ToString(m), "11 action from client 2:u1 at 5");
}

TEST(MessageTest, ActionTexts) {
  struct Case {
    uint32_t action;
    const char* text;  // nullptr: none
  };
  // Samples the table and its edges: 0 lies below the range, 20 is a known action without a text,
  // and 21 lies above the range.
  const Case cases[] = {
      {0, nullptr},
      {SignalAction::RegisterRobot, "Register Robot Action Received"},
      {SignalAction::LoginRobot, "Login robot Action Received"},
      {SignalAction::GetICE, "Get ICE Action Received"},
      {SignalAction::Connect, "Connect Action"},
      {SignalAction::PTYCommand, "PTY Command Action Received"},
      {SignalAction::TimeSync, "Time Sync Action Received"},
      {SignalAction::ICECandidate, nullptr},
      {21, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto text = SignalActionText(c.action);
    if (c.text) {
      ASSERT_TRUE(text.has_value());
      // Compares the characters, not the pointers, since the left side is a string_view.
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_FALSE(text.has_value());
    }
  }
  // Every action from 1 to 19 has a text.
  for (uint32_t a = 1; a <= 19; ++a) EXPECT_TRUE(SignalActionText(a).has_value()) << a;
}

// Messages are built on many threads while the host may ask for the version text.
TEST(MessageTest, VersionSetRacesWithReaders) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Each reader keeps building messages until told to stop, so reads overlap the writes made
      // by the main thread.
      while (!stop.load()) {
        Message m = NewBytesMessage("u", "r", orvane_common::ClientTypeUser, 11, "d");
        const std::string& v = m.coreversion();
        // The initial "undefined" is allowed because a reader may run before the first VersionSet.
        // The long text needs a heap buffer and the short one usually does not, so switching
        // between them would expose a reader that sees a half-changed string.
        ASSERT_TRUE(v == "undefined" || v == "core-a-long-enough-text-to-allocate" || v == "core-b") << v;
      }
    });
  for (int i = 0; i < 2000; ++i)
    VersionSet("c", i % 2 ? "core-a-long-enough-text-to-allocate" : "core-b", "m", "d");
  // Must come before the joins, or the readers would loop forever.
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace orvane_msgs
