/*
 * Drives the frame sender and receiver against each other in memory, with no network. Helpers
 * build messages of an exact serialized size, cut them into channel messages with PartWriter and
 * feed those, in an order each test picks, to a FrameReceiver whose callbacks record deliveries
 * and replies. The receiver tracks the last consumed frame number and a window of kMaxFrames
 * numbers after it, so most tests check both what was delivered and where Framecount() stands.
 * Tests that read the log must capture stderr before the bytes are fed.
 */
#include "orvane_transport/rtc/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvane_perf/ntp.h"
#include "qox_data.pb.h"

namespace orvane_transport {
namespace {

using orvane_msgs::Message;

// A whole message whose serialized form is exactly `size` bytes.
Message MessageOfSize(std::size_t size, int64_t framecount = 1) {
  // The fixed fields take up part of the size, so callers must ask for more than these need; the
  // smallest request here is 80 bytes.
  Message m;
  m.set_senderid("user-1");
  m.set_receiverid("robot-7");
  m.set_clienttype(2);
  m.set_action(11);
  m.set_timestamp(1'700'000'000'000'000'000);
  m.set_framecount(framecount);
  m.set_token("token");
  m.set_coreversion("4.3.0");
  std::size_t data = size > 64 ? size - 64 : 0;
  // The length prefix of Data is a varint that widens as Data grows, so one correction can miss.
  // Each round adds the remaining difference, which also works downwards because the unsigned sum
  // wraps back. If no round hits the size, the expectation below fails.
  for (int attempt = 0; attempt < 8; ++attempt) {
    m.set_data(std::string(data, 'x'));
    const std::size_t now = m.ByteSizeLong();
    if (now == size) break;
    data = data + size - now;
  }
  std::string& d = *m.mutable_data();
  // A changing letter every 4096 bytes makes swapped or shifted parts show up in comparisons.
  // Bytes are overwritten in place, so the size just reached stays the same.
  for (std::size_t i = 0; i < d.size(); i += 4096) d[i] = static_cast<char>('a' + (i / 4096) % 26);
  EXPECT_EQ(m.ByteSizeLong(), size);
  return m;
}

// The view is taken before the owner is moved. Moving the shared_ptr leaves the string where it is
// on the heap, so the view stays valid as long as the payload's owner lives, even for very short
// strings.
Payload Own(std::string bytes) {
  auto owner = std::make_shared<std::string>(std::move(bytes));
  std::string_view view(*owner);
  return Payload{std::move(owner), view};
}

// The channel messages a sender puts on the wire for one frame.
std::vector<std::string> Wire(const Message& m) {
  std::string serialized;
  EXPECT_TRUE(m.SerializeToString(&serialized));
  // A count of 0 means the frame fits in one channel message and travels as it is, without part
  // fields.
  if (PartCount(serialized.size()) == 0) return {serialized};
  PartWriter writer(m, serialized);
  std::vector<std::string> parts(writer.Count());
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_TRUE(writer.Build(i, parts[i]));
  return parts;
}

// The callbacks capture this, so a Receiver must not be copied or moved once built. The order of
// the members matters too: ntp and both vectors are built before rx, which uses them, and outlive
// it.
struct Receiver {
  std::shared_ptr<orvane_perf::NTP> ntp = std::make_shared<orvane_perf::NTP>();
  std::vector<Message> delivered;
  std::vector<std::string> replies;
  FrameReceiver rx{"vision", ntp, [this](Message&& m, int64_t) { delivered.push_back(std::move(m)); },
                   [this](std::string b) { replies.push_back(std::move(b)); }};

  void Feed(const std::string& bytes) { rx.OnMessage(Own(bytes), 1); }
  void FeedFrame(const Message& m) {
    // Parts go in sending order. Tests that need a gap inside a frame call Wire and Feed
    // themselves.
    for (const auto& w : Wire(m)) Feed(w);
  }
  std::vector<int64_t> Numbers() const {
    std::vector<int64_t> out;
    for (const auto& m : delivered) out.push_back(m.framecount());
    return out;
  }
};

// Stays far below the split limit, so it travels whole; the number is repeated in Data to make
// each frame's content distinct.
Message Small(int64_t framecount) {
  Message m;
  m.set_action(11);
  m.set_framecount(framecount);
  m.set_data("frame " + std::to_string(framecount));
  return m;
}

std::string Serialize(const Message& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

struct SplitCase {
  std::size_t size;
  std::vector<std::size_t> partData;  // empty: travels whole
};

// Checks the cut on both sides of each boundary: 65534 bytes go whole, 65535 become 65000 + 535,
// and 130001 need a third part for a single byte.
TEST(FramingTest, SplitTable) {
  const std::vector<SplitCase> cases = {
      {65534, {}},
      {65535, {65000, 535}},
      {130000, {65000, 65000}},
      {130001, {65000, 65000, 1}},
      {kMaxFrameBytes, std::vector<std::size_t>(kMaxParts, kPartBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Message whole = MessageOfSize(c.size, 42);
    const auto wire = Wire(whole);
    if (c.partData.empty()) {
      ASSERT_EQ(wire.size(), 1u);
      EXPECT_EQ(wire[0], Serialize(whole));
      continue;
    }
    ASSERT_EQ(wire.size(), c.partData.size());
    const std::string serialized = Serialize(whole);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      EXPECT_LE(wire[i].size(), 65536u) << "a data channel takes at most 65536 bytes";
      Message part;
      ASSERT_TRUE(part.ParseFromString(wire[i]));
      EXPECT_EQ(part.data().size(), c.partData[i]);
      // Parts carry slices of the whole serialized message, not of its Data field. Joining the
      // slices therefore restores every field, including those the part headers leave out.
      EXPECT_EQ(part.data(), serialized.substr(offset, c.partData[i]));
      offset += c.partData[i];
      // State 4 marks the last part and 3 the ones before it; this is how the receiver learns how
      // many parts the frame has.
      EXPECT_EQ(part.actionstate(), i + 1 == wire.size() ? 4u : 3u);
      EXPECT_EQ(part.part(), i);
      EXPECT_EQ(part.framecount(), 42);
      EXPECT_EQ(part.senderid(), "user-1");
      EXPECT_EQ(part.receiverid(), "robot-7");
      EXPECT_EQ(part.clienttype(), 2u);
      EXPECT_EQ(part.action(), 11u);
      EXPECT_EQ(part.timestamp(), whole.timestamp());
      EXPECT_FALSE(part.success());
      EXPECT_FALSE(part.has_error());
      // Token, core version and connection id are left out of the part headers, since they would
      // only use up room and the slices already hold what was set.
      EXPECT_TRUE(part.token().empty());
      EXPECT_TRUE(part.coreversion().empty());
      EXPECT_TRUE(part.connectionid().empty());
      // The library writes fields in number order, as protobuf's own serializer.
      EXPECT_EQ(wire[i], Serialize(part));
    }
    EXPECT_EQ(offset, serialized.size());
  }
  // PartCount does not clamp: one byte too many gives 101 parts, so a caller can tell that the
  // frame is too large.
  EXPECT_EQ(PartCount(kMaxFrameBytes + 1), static_cast<std::size_t>(kMaxParts + 1));
}

TEST(FramingTest, PartsJoinWhenTheLastArrives) {
  Receiver r;
  const Message whole = MessageOfSize(130001, 1);
  const auto wire = Wire(whole);
  ASSERT_EQ(wire.size(), 3u);
  r.Feed(wire[0]);
  r.Feed(wire[1]);
  EXPECT_TRUE(r.delivered.empty());
  // Framecount moves when a frame is consumed, not when its first part arrives.
  EXPECT_EQ(r.rx.Framecount(), 0);
  r.Feed(wire[2]);
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(Serialize(r.delivered[0]), Serialize(whole));
  EXPECT_EQ(r.rx.Framecount(), 1);
}

TEST(FramingTest, LostFrameIsSteppedOverWhenTheWindowIsFull) {
  Receiver r;
  r.FeedFrame(Small(1));
  // Frame 2 is lost; 3 to 11 wait behind it.
  for (int64_t n = 3; n <= 11; ++n) r.FeedFrame(Small(n));
  EXPECT_EQ(r.Numbers(), std::vector<int64_t>({1}));
  // 12 is more than ten ahead: frame 2 is given up, 3 to 12 follow in order.
  r.FeedFrame(Small(12));
  // With frame 1 consumed the window covers 2 to 11. Frame 12 needs it to end at 12, so it starts
  // at 3 and the ten held frames drain at once.
  EXPECT_EQ(r.Numbers(), std::vector<int64_t>({1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(r.rx.Framecount(), 12);
}

// Contrast with a step of one: a jump past the whole window throws held frames away, even complete
// ones.
TEST(FramingTest, SplitFramesWaitBehindAMissingOne) {
  Receiver r;
  // Frame 1 never comes; frame 2 is split, frame 3 whole.
  r.FeedFrame(MessageOfSize(200000, 2));
  r.FeedFrame(Small(3));
  EXPECT_TRUE(r.delivered.empty());
  // A frame far ahead empties the window and is itself kept at its end.
  r.FeedFrame(Small(40));
  EXPECT_TRUE(r.delivered.empty());
  // 40 - 10 = 30 becomes the last consumed number, so the window is now 31 to 40. Frames 2 and 3
  // lie below it and are lost without being delivered.
  EXPECT_EQ(r.rx.Framecount(), 30);
  for (int64_t n = 31; n <= 39; ++n) r.FeedFrame(Small(n));
  // Frames 31 to 39 go out as they come, and 39 releases frame 40, which had been kept since the
  // jump.
  ASSERT_EQ(r.delivered.size(), 10u);
  EXPECT_EQ(r.delivered.front().framecount(), 31);
  EXPECT_EQ(r.delivered.back().framecount(), 40);
}

TEST(FramingTest, WholeFastPathKeepsTheWindowInStep) {
  Receiver r;
  // Frames 2 and 3 overtake frame 1; when 1 comes all three follow in order.
  r.FeedFrame(Small(2));
  // 70000 bytes make two parts, so the waiting frames are one whole and one split, and both must
  // leave through the same ordered queue.
  r.FeedFrame(MessageOfSize(70000, 3));
  EXPECT_TRUE(r.delivered.empty());
  r.FeedFrame(Small(1));
  EXPECT_EQ(r.Numbers(), std::vector<int64_t>({1, 2, 3}));
  // And the window is where it should be for the next in-order frame.
  r.FeedFrame(Small(4));
  EXPECT_EQ(r.Numbers(), std::vector<int64_t>({1, 2, 3, 4}));
}

// Numbers at or below the last consumed one are normal on a channel that repeats or reorders, so
// they must not fill the log.
TEST(FramingTest, DuplicatesAndOldFramesAreDroppedSilently) {
  Receiver r;
  r.FeedFrame(Small(1));
  testing::internal::CaptureStderr();
  r.FeedFrame(Small(1));
  r.FeedFrame(Small(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.Numbers(), std::vector<int64_t>({1}));
}

TEST(FramingTest, FrameWithAMissingPartIsDroppedNotDelivered) {
  Receiver r;
  const auto wire = Wire(MessageOfSize(130001, 1));
  testing::internal::CaptureStderr();
  r.Feed(wire[0]);
  // Part 2 carries the end mark, so the receiver now knows there should be three parts and gives
  // the frame up at once instead of waiting.
  r.Feed(wire[2]);  // part 1 lost
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Dropping frame 1 on vision: part 1 of 3 missing"), std::string::npos) << log;
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_EQ(r.rx.Framecount(), 1) << "the broken frame counts as consumed";
  // Since frame 1 was counted as consumed, frame 2 is next in line and goes out without waiting
  // for the window to fill.
  r.FeedFrame(Small(2));
  EXPECT_EQ(r.Numbers(), std::vector<int64_t>({2}));
}

TEST(FramingTest, PartIndexBeyondTheWindowIsDropped) {
  Receiver r;
  Message part;
  part.set_action(11);
  part.set_actionstate(4);
  part.set_framecount(1);
  // Part indexes run from 0 to kMaxParts - 1, so this is the first one outside.
  part.set_part(kMaxParts);
  part.set_data("beyond");
  testing::internal::CaptureStderr();
  r.Feed(Serialize(part));
  // The extremes of both fields: adding one to this index wraps to 0 in 32 bits, and adding one to
  // this frame number overflows, so the checks must come before any such arithmetic.
  part.set_part(0xFFFFFFFFu);
  part.set_framecount(0x7FFFFFFFFFFFFFFF);
  r.Feed(Serialize(part));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Dropping part 100 of frame 1 on vision: beyond the 100-part window"), std::string::npos) << log;
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_EQ(r.rx.Framecount(), 0) << "a refused part does not move the window";
  r.FeedFrame(Small(1));
  EXPECT_EQ(r.Numbers(), std::vector<int64_t>({1}));
}

// Window arithmetic adds to frame numbers, and signed overflow is undefined in C++. The receiver
// therefore refuses numbers above kMaxFramecount, on the whole and the split path alike.
TEST(FramingTest, FrameNumbersThatWouldOverflowTheWindowAreRefused) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t framecount;
    bool split;
  };
  const std::vector<Case> refused = {
      {"whole at the top", kTop, false},
      {"split at the top", kTop, true},
      {"whole just above the limit", kMaxFramecount + 1, false},
      {"split just above the limit", kMaxFramecount + 1, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh receiver for each case, so that a window moved by one case cannot hide a failure in
    // the next.
    Receiver r;
    testing::internal::CaptureStderr();
    r.FeedFrame(c.split ? MessageOfSize(70000, c.framecount) : Small(c.framecount));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Dropping frame " + std::to_string(c.framecount) + " on vision: frame numbers end at " +
                       std::to_string(kMaxFramecount)),
              std::string::npos)
        << log;
    EXPECT_TRUE(r.delivered.empty());
    EXPECT_EQ(r.rx.Framecount(), 0) << "a refused frame does not move the window";
    // Frame 1 still being next proves that the refused number left no trace in the window.
    r.FeedFrame(Small(1));
    EXPECT_EQ(r.Numbers(), std::vector<int64_t>({1}));
  }

  // Up to the limit frames go through, and what follows the last one
  // compares without overflow.
  Receiver r;
  r.FeedFrame(Small(kMaxFramecount - 1));  // far ahead: the window jumps
  EXPECT_EQ(r.rx.Framecount(), kMaxFramecount - 1 - kMaxFrames);
  // This moves the window one further, so its first number is now kMaxFramecount - 9 and
  // kMaxFramecount - 10 is given up.
  r.FeedFrame(MessageOfSize(70000, kMaxFramecount));
  // The first number of this loop has just been given up and is dropped as old. The other eight
  // fill the gap and release the two frames already held, which makes ten.
  for (int64_t n = kMaxFramecount - kMaxFrames; n < kMaxFramecount - 1; ++n) r.FeedFrame(Small(n));
  ASSERT_EQ(r.delivered.size(), static_cast<std::size_t>(kMaxFrames));
  EXPECT_EQ(r.delivered.front().framecount(), kMaxFramecount - kMaxFrames + 1);
  EXPECT_EQ(r.delivered.back().framecount(), kMaxFramecount);
  EXPECT_EQ(r.rx.Framecount(), kMaxFramecount);
  r.FeedFrame(Small(kMaxFramecount));  // a duplicate
  // The window now ends at the limit, so telling old from new must also work for numbers at the
  // very top of the type.
  r.FeedFrame(Small(kTop));
  r.FeedFrame(MessageOfSize(70000, kTop));
  EXPECT_EQ(r.delivered.size(), static_cast<std::size_t>(kMaxFrames));
  EXPECT_EQ(r.rx.Framecount(), kMaxFramecount);
}

TEST(FramingTest, StoppedFromInsideADeliveryDeliversNothingMore) {
  // Frames 2 to 5 wait behind frame 1; the delivery of frame 1 stops the
  // receiver (as a delivery function that closes its channel does).
  auto ntp = std::make_shared<orvane_perf::NTP>();
  std::vector<int64_t> delivered;
  std::unique_ptr<FrameReceiver> rx;
  // The lambda reaches the receiver through the rx variable, which is empty until the assignment
  // is done. That works because deliveries start only with OnMessage.
  rx = std::make_unique<FrameReceiver>(
      "vision", ntp,
      [&](Message&& m, int64_t) {
        delivered.push_back(m.framecount());
        // Stop runs while OnMessage is still on the stack, so it must neither block on that call
        // nor let the drain loop go on to frame 2.
        rx->Stop();
      },
      [](std::string) {});
  for (int64_t n = 2; n <= 5; ++n) rx->OnMessage(Own(Serialize(Small(n))), 1);
  EXPECT_TRUE(delivered.empty());
  rx->OnMessage(Own(Serialize(Small(1))), 1);
  EXPECT_EQ(delivered, std::vector<int64_t>({1}));
  // The same through a split frame that completes the window's head.
  delivered.clear();
  rx = std::make_unique<FrameReceiver>(
      "vision", ntp,
      [&](Message&& m, int64_t) {
        delivered.push_back(m.framecount());
        rx->Stop();
      },
      [](std::string) {});
  for (int64_t n = 2; n <= 3; ++n) rx->OnMessage(Own(Serialize(Small(n))), 1);
  // The second of the two parts completes frame 1, so here the delivery starts from the joining
  // path rather than from a whole message.
  for (const auto& w : Wire(MessageOfSize(70000, 1))) rx->OnMessage(Own(w), 1);
  EXPECT_EQ(delivered, std::vector<int64_t>({1}));
  rx->OnMessage(Own(Serialize(Small(4))), 1);
  EXPECT_EQ(delivered, std::vector<int64_t>({1})) << "nothing after the stop";
}

// The view form hands Data on where it arrived: its pieces lie inside the
// received channel messages, the header carries every other field, and the
// payload parses from the pieces as it would from a copy. Whole, split, and
// held back behind a missing frame.
TEST(FramingTest, ViewDeliveryLeavesThePayloadWhereItArrived) {
  struct Case {
    const char* name;
    std::size_t size;
    bool heldBack;  // arrives before the frame ahead of it
  } cases[] = {{"whole", 60000, false}, {"split", 200000, false}, {"whole held back", 3000, true},
               {"split held back", 131000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Payload> arrived;  // kept alive for the checks
    std::vector<Message> seen;
    std::vector<std::string> parsed, copies;
    // There is no time sync object and no reply function, as this test sends only data frames. The
    // DeliverView wrapper selects the form that gets Data as a view.
    FrameReceiver rx(
        "vision", nullptr,
        FrameReceiver::DeliverView([&](Message&& header, const DataView& data, int64_t) {
          qox::data::StringSample sample;
          // Parsed and copied inside the callback, while the view is known to be valid; only the
          // results are kept for the checks.
          parsed.push_back(data.ParseInto(sample) ? sample.data() : "<not parsed>");
          copies.push_back(data.Copy());
          seen.push_back(std::move(header));
        }),
        nullptr);
    qox::data::StringSample payload;
    payload.set_data(std::string(c.size, 'p'));
    // A step of 997 does not line up with the 65000-byte cuts, so a piece that is lost, repeated
    // or out of place changes the parsed text.
    for (std::size_t i = 0; i < payload.data().size(); i += 997) (*payload.mutable_data())[i] = 'a' + i % 26;
    // Only the header fields of this message matter, because its Data is replaced by the
    // serialized sample on the next line.
    Message m = MessageOfSize(100, c.heldBack ? 2 : 1);
    m.set_data(payload.SerializeAsString());
    for (const auto& w : Wire(m)) {
      arrived.push_back(Own(w));
      rx.OnMessage(arrived.back(), 1);
    }
    if (c.heldBack) {
      EXPECT_TRUE(seen.empty());
      // Frame 1 releases the held frame. Its Data is plain text rather than a sample, so only the
      // copy is checked, and its entries are then erased to leave the frame under test at index 0.
      arrived.push_back(Own(Serialize(Small(1))));
      rx.OnMessage(arrived.back(), 1);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].framecount(), 1);
      EXPECT_EQ(copies[0], "frame 1");
      seen.erase(seen.begin());
      parsed.erase(parsed.begin());
      copies.erase(copies.begin());
    }
    ASSERT_EQ(seen.size(), 1u);
    const Message& header = seen[0];
    EXPECT_TRUE(header.data().empty()) << "the payload was copied into the header";
    EXPECT_EQ(header.senderid(), m.senderid());
    EXPECT_EQ(header.framecount(), m.framecount());
    EXPECT_EQ(header.coreversion(), m.coreversion());
    EXPECT_EQ(parsed[0], payload.data());
    EXPECT_EQ(copies[0], payload.SerializeAsString());
  }
}

// Both ids are repeated in every part header, so long ids can push a full part over the channel
// limit. LargestPart must report that exactly.
TEST(FramingTest, LargestPartGrowsWithTheIds) {
  struct Case {
    std::size_t idBytes;  // sender and receiver id, each
    std::size_t size;
    bool fits;  // every part within the channel's 65536 bytes
  };
  // A full part leaves 65536 - 65000 = 536 bytes for its header. Two ids of 250 bytes take 500 and
  // fit; two of 300 take 600 and do not.
  const std::vector<Case> cases = {
      {7, 65535, true}, {7, kMaxFrameBytes, true}, {250, 130001, true}, {300, 200000, false}, {1000, 70000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idBytes << " " << c.size);
    // The size applies before the ids are replaced: ids of 1000 bytes add 1987 characters to the
    // serialized message.
    Message m = MessageOfSize(c.size, 3);
    m.set_senderid(std::string(c.idBytes, 's'));
    m.set_receiverid(std::string(c.idBytes, 'r'));
    const std::string serialized = Serialize(m);
    PartWriter writer(m, serialized);
    std::size_t largest = 0;
    for (std::size_t i = 0; i < writer.Count(); ++i) {
      std::string part;
      ASSERT_TRUE(writer.Build(i, part));
      largest = std::max(largest, part.size());
    }
    EXPECT_EQ(writer.LargestPart(), largest);
    EXPECT_EQ(largest <= kMaxChannelMessage, c.fits) << largest;
  }
}

TEST(FramingTest, TimeSyncIsAnsweredAndNotDelivered) {
  Receiver r;
  // The peer's request: answered on the channel, never delivered.
  qox::data::TimeSync sync;
  sync.set_torigin_0(1000);
  Message request;
  request.set_action(orvane_perf::kTimeSyncAction);
  sync.SerializeToString(request.mutable_data());
  r.Feed(Serialize(request));
  EXPECT_TRUE(r.delivered.empty());
  ASSERT_EQ(r.replies.size(), 1u);
  Message answer;
  ASSERT_TRUE(answer.ParseFromString(r.replies[0]));
  qox::data::TimeSync answered;
  ASSERT_TRUE(answered.ParseFromString(answer.data()));
  // The return flag tells an answer from a request; without it each side would answer the other's
  // answers forever. The origin stamp comes back unchanged so that the asker can match it to its
  // own clock.
  EXPECT_TRUE(answered.returntrip());
  EXPECT_EQ(answered.torigin_0(), 1000);

  // An answer to this side's own request moves the offset and sends nothing.
  auto own = r.ntp->Sender();
  ASSERT_TRUE(own.has_value());
  Message mine;
  ASSERT_TRUE(mine.ParseFromString(*own));
  qox::data::TimeSync back;
  ASSERT_TRUE(back.ParseFromString(mine.data()));
  // Pretends that the peer's clock runs 5'000'000'000 ahead. The check below sets only a lower
  // bound, since the result need not match that number exactly.
  back.set_treceiver(back.torigin_0() + 5'000'000'000);
  back.set_returntrip(true);
  back.SerializeToString(mine.mutable_data());
  r.Feed(Serialize(mine));
  EXPECT_EQ(r.replies.size(), 1u);
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_GT(r.ntp->Offset(), 4'000'000'000);
  EXPECT_EQ(r.rx.Framecount(), 0) << "time sync bypasses the frame numbers";
}

TEST(FramingTest, UnreadableBytesAreLoggedAndChangeNothing) {
  Receiver r;
  testing::internal::CaptureStderr();
  r.Feed(std::string("\xff\xff\xff\xff\x0f not protobuf", 17));
  // The length byte promises 16 bytes and only 5 follow, so the message breaks off inside the
  // field.
  r.Feed(std::string("\x3a\x10short", 7));  // Data longer than the message
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error deserialising webrtc message - "), std::string::npos) << log;
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_EQ(r.rx.Framecount(), 0);
}

TEST(FramingTest, RandomRoundTripsUpToTheLargestFrame) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(20240517);
  const std::vector<std::size_t> edges = {1, 65534, 65535, 65536, 130000, 130001, kMaxFrameBytes - 1,
                                          kMaxFrameBytes};
  std::string noise(kMaxFrameBytes, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  Receiver r;
  std::vector<std::string> sent;
  // The first eight rounds take the edge sizes, raised to at least 80 to leave room for the fixed
  // fields; the other sixteen are random.
  for (int i = 0; i < 24; ++i) {
    std::size_t size;
    if (i < static_cast<int>(edges.size()))
      size = std::max<std::size_t>(edges[static_cast<std::size_t>(i)], 80);
    else
      size = 80 + rng() % (kMaxFrameBytes - 80);
    Message m = MessageOfSize(size, i + 1);
    const std::size_t length = m.data().size();
    // The start is drawn from 0 to noise.size() - length inclusive, so the slice never runs past
    // the end. Its length equals the old Data, which keeps the frame at the chosen size.
    m.set_data(noise.substr(rng() % (noise.size() - length + 1), length));
    sent.push_back(Serialize(m));
    r.FeedFrame(m);
  }
  ASSERT_EQ(r.delivered.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Serialize(r.delivered[i]), sent[i]) << i;
}

TEST(FramingTest, RandomReorderWithinTheWindowKeepsFrameOrder) {
  // The seed fixes the generator but not std::shuffle, whose result may differ between standard
  // libraries, so the test must hold for any order.
  std::mt19937 rng(7);
  Receiver r;
  std::vector<int64_t> expected;
  for (int64_t block = 0; block < 20; ++block) {
    std::vector<int64_t> numbers;
    // Blocks of kMaxFrames are the widest shuffle that loses nothing: after frame 10, frame 20 may
    // come first and is exactly ten ahead, still inside the window.
    for (int64_t n = 1; n <= kMaxFrames; ++n) numbers.push_back(block * kMaxFrames + n);
    expected.insert(expected.end(), numbers.begin(), numbers.end());
    std::shuffle(numbers.begin(), numbers.end(), rng);
    for (int64_t n : numbers) r.FeedFrame(Small(n));
  }
  EXPECT_EQ(r.Numbers(), expected);
}

}  // namespace
}  // namespace orvane_transport
