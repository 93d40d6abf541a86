/*
 * Exercises LocalTransport over real loopback sockets, checking bytes on the wire, error codes and
 * texts, and log lines. The other end is often a raw peer: Dialled listens, dials itself and
 * accepts, after which a test compares or sends hand-built bytes, or sends records through
 * PeerStream. Other tests pair two transports or provoke a failed open. The blocking cases run the
 * transport call on a second thread and close the channel from the test's own.
 */
#include "orvane_transport/local/local_transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fixtures/common/test_log_environment.h"
#include "fixtures/robots/local_peer.h"
#include "orvane_perf/log.h"

using orvane_error::Code;
using orvane_error::Failed;

namespace orvane_transport {
namespace {

using namespace std::chrono_literals;
using qox_test::PeerListener;
using qox_test::PeerSocket;
using qox_test::PeerStream;

// How long a test waits for something that happens at once on loopback.
constexpr int kWaitMs = 5000;

// The run's log in a throw-away HOME, so tests can look for the lines written.
[[maybe_unused]] const auto* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new qox_test::TestLogEnvironment("local-transport-test"));

// Searches the run's log, which these tests share. A test that needs to see just its own lines
// takes the log's size first and searches from there.
bool Logged(const std::string& text) { return orvane_perf::CurrentLogCopy().find(text) != std::string::npos; }

// The bytes a stream opens with: the Message definition, then the Error definition, each behind
// its own byte count. Hand-built input needs them in front, because the reader looks a value's
// type id up among the definitions it has received.
std::string StreamDefinitions() {
  std::string out;
  AppendUnsigned(out, MessageDefinitionBody().size());
  out += MessageDefinitionBody();
  AppendUnsigned(out, ErrorDefinitionBody().size());
  out += ErrorDefinitionBody();
  return out;
}

// Fields left unset here, and an empty data, do not appear in the encoded value, since the writer
// leaves out zero and empty fields.
Message Sample(uint32_t action, std::string data = "") {
  Message m;
  m.set_senderid("u1");
  m.set_receiverid("r1");
  m.set_clienttype(2);
  m.set_action(action);
  m.set_data(std::move(data));
  return m;
}

// A dialled transport and the peer socket it reached.
struct Dialled {
  PeerListener listener;
  std::unique_ptr<LocalTransport> transport = std::make_unique<LocalTransport>("dial", "reliable");
  std::unique_ptr<PeerSocket> peer;

  // An ASSERT returns from this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // otherwise a test would go on with a null peer.
  void Open() {
    ASSERT_TRUE(listener.Listen());
    // The system completes the connection from the listener's queue, so one thread can dial first
    // and accept afterwards.
    ASSERT_EQ(transport->OpenChannel(listener.Port(), "127.0.0.1"), nullptr);
    peer = listener.Accept(kWaitMs);
    ASSERT_NE(peer, nullptr);
  }
};

TEST(LocalTransport, DialSendsTheDefinitionsOnceThenValues) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  EXPECT_TRUE(d.transport->IsConnected());
  EXPECT_TRUE(Logged("Connecting to 127.0.0.1 on port " + std::to_string(d.listener.Port())));

  Message m = Sample(11, "\x08\x07");
  m.set_timestamp(1000000);
  m.set_coreversion("undefined");
  std::string value;
  ASSERT_FALSE(Failed(EncodeMessageValue(m, value)));
  // One count byte, two for the type id, 4+4+2+2+4+5+11 for the seven fields set, and one end
  // byte. The timestamp takes five: its field step, then 1000000 doubled to 2000000, which needs a
  // length byte and three value bytes.
  ASSERT_EQ(value.size(), 36u);

  ASSERT_EQ(d.transport->SendMessage(m), nullptr);
  const std::string first = StreamDefinitions() + value;
  EXPECT_EQ(d.peer->ReceiveBytes(first.size(), kWaitMs), first);
  // The same writer has already sent its definitions, so this time the value travels alone.
  ASSERT_EQ(d.transport->SendMessage(m), nullptr);
  EXPECT_EQ(d.peer->ReceiveBytes(value.size(), kWaitMs), value);
}

TEST(LocalTransport, ListenAndDialCarryMessagesBothWays) {
  LocalTransport robot("listen", "reliable");
  ASSERT_EQ(robot.OpenChannel(0, ""), nullptr);
  ASSERT_NE(robot.mPort, 0);  // the port actually bound
  EXPECT_FALSE(robot.IsConnected());

  LocalTransport user("dial", "reliable");
  ASSERT_EQ(user.OpenChannel(robot.mPort, "127.0.0.1"), nullptr);
  // The robot accepts on its own task, so a finished dial does not yet mean that the robot's side
  // is connected.
  for (int i = 0; i < kWaitMs && !robot.IsConnected(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(robot.IsConnected());
  EXPECT_TRUE(Logged("Connected status of listen: false"));
  // The listener logs the connection just after marking it connected.
  for (int i = 0; i < kWaitMs && !Logged("Connection received from 127.0.0.1:"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(Logged("Connection received from 127.0.0.1:"));
  EXPECT_TRUE(Logged("on port " + std::to_string(robot.mPort)));

  Message request = Sample(10, "open");
  ASSERT_EQ(user.SendMessage(request), nullptr);
  Message got;
  ASSERT_EQ(robot.ReadMessage(got, 10), nullptr);
  EXPECT_EQ(got.SerializeAsString(), request.SerializeAsString());

  Message reply = Sample(10, "port");
  reply.set_actionstate(1);
  reply.set_success(true);
  // A nested record takes the Error type through the stream as well, not just the plain fields.
  reply.mutable_error()->set_success(true);
  ASSERT_EQ(robot.SendMessage(reply), nullptr);
  Message answer;
  ASSERT_EQ(user.ReadMessage(answer, 10), nullptr);
  EXPECT_EQ(answer.SerializeAsString(), reply.SerializeAsString());

  EXPECT_EQ(user.CloseChannel(), nullptr);
  Message none;
  // The user closed between two messages, so the robot reads an ordinary end, code 31, and not the
  // 29 of a failed read.
  orvane_error::Error end = robot.ReadMessage(none, 10);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->code(), 31);
  // The incoming stream has ended, but the robot's channel counts as connected until this close,
  // hence null.
  EXPECT_EQ(robot.CloseChannel(), nullptr);
}

TEST(LocalTransport, ReadKeepsFieldsTheValueLacks) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  PeerStream robot(*d.peer);
  Message sent;
  // With just the action set, no sender is encoded. The reader decodes into a copy of the caller's
  // record, so what was there before survives.
  sent.set_action(11);
  ASSERT_EQ(robot.Send(sent), nullptr);
  Message got;
  got.set_senderid("kept");
  ASSERT_EQ(d.transport->ReadMessage(got, -1), nullptr);
  EXPECT_EQ(got.action(), 11u);
  EXPECT_EQ(got.senderid(), "kept");
}

TEST(LocalTransport, EndOfTheConnectionAtABoundaryIsEOF) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  PeerStream robot(*d.peer);
  ASSERT_EQ(robot.Send(Sample(11)), nullptr);
  // The end is queued behind the message already sent, so the first read still gets the message
  // and the second one meets the end.
  d.peer->ShutdownWrite();
  Message got;
  ASSERT_EQ(d.transport->ReadMessage(got, -1), nullptr);
  orvane_error::Error e = d.transport->ReadMessage(got, -1);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->success());
  EXPECT_EQ(e->code(), 31);
  EXPECT_EQ(e->description(), "EOF");
  EXPECT_TRUE(d.transport->ReadStreamEnded());
  // The end of the stream is not a read error.
  EXPECT_FALSE(Logged("Read error: EOF"));
  // Still connected until closed: the owner decides what the end means.
  EXPECT_TRUE(d.transport->IsConnected());
  EXPECT_EQ(d.transport->CloseChannel(), nullptr);
}

TEST(LocalTransport, EndInsideAMessageIsAnUnexpectedEnd) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  std::string value;
  ASSERT_FALSE(Failed(EncodeMessageValue(Sample(11, "payload"), value)));
  // The byte count in front promises three bytes more than are sent, so the end falls inside the
  // body.
  ASSERT_TRUE(d.peer->SendBytes(StreamDefinitions() + value.substr(0, value.size() - 3)));
  d.peer->ShutdownWrite();
  Message got;
  orvane_error::Error e = d.transport->ReadMessage(got, -1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 29);
  EXPECT_EQ(e->description(), "unexpected EOF");
  EXPECT_TRUE(Logged("Read error: unexpected EOF"));
}

TEST(LocalTransport, APeersBadValueIsCode29AndTheNextValueStillReads) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  std::string good;
  ASSERT_FALSE(Failed(EncodeMessageValue(Sample(12), good)));
  // A value of a type the peer never defined, then a good one.
  ASSERT_TRUE(d.peer->SendBytes(StreamDefinitions() + std::string("\x03\xFF\x84\x00", 4) + good));
  Message got;
  orvane_error::Error e = d.transport->ReadMessage(got, -1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 29);
  EXPECT_TRUE(Logged("Read error: object stream: type id 66 not defined"));
  EXPECT_FALSE(d.transport->ReadStreamEnded());
  ASSERT_EQ(d.transport->ReadMessage(got, -1), nullptr);
  EXPECT_EQ(got.action(), 12u);
}

TEST(LocalTransport, RefusedDialNamesHostPortAndCause) {
  // Nothing listens on this port, so the dial is refused at once instead of running into its time
  // limit.
  const uint16_t port = qox_test::UnusedPort();
  LocalTransport t("dial", "reliable");
  orvane_error::Error e = t.OpenChannel(port, "127.0.0.1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), Code::ListenFailed);
  EXPECT_EQ(e->description(), "Failed to dial 127.0.0.1:" + std::to_string(port) + " : connect: Connection refused");
  EXPECT_FALSE(t.IsConnected());
  // A failed open leaves no connection behind; the send answers not connected and does not repeat
  // the dial's failure.
  orvane_error::Error send = t.SendMessage(Sample(11));
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->code(), 34);
  EXPECT_EQ(send->description(), "channel not connected");
}

TEST(LocalTransport, DialGivesUpAtItsTimeLimit) {
  // A listener whose one-slot queue is full lets the next dial hang.
  PeerListener full;
  ASSERT_TRUE(full.Listen(0, 0));
  LocalTransport first("dial", "reliable");
  // Takes the one slot and keeps it, because this test never accepts from the listener.
  ASSERT_EQ(first.OpenChannel(full.Port(), "127.0.0.1"), nullptr);

  LocalTransport t("dial", "reliable");
  t.mDialTimeout = 200ms;
  orvane_error::Error e = t.OpenChannel(full.Port(), "127.0.0.1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), Code::ListenFailed);
  EXPECT_EQ(e->description(), "Failed to dial 127.0.0.1:" + std::to_string(full.Port()) + " : i/o timeout");
}

TEST(LocalTransport, ModeAndReliabilityAreChecked) {
  // Names are compared exactly, so a capital letter or an empty mode gives code 1. "unreliable" is
  // a known value and passes that check; it is refused one step later with 26, before a socket is
  // opened, so port 0 does no harm.
  const struct {
    const char* mode;
    const char* reliability;
    int32_t code;
    std::string description;
  } cases[] = {
      {"Dial", "reliable", 1, "Incorrect value for type LocalConnMode"},
      {"", "reliable", 1, "Incorrect value for type LocalConnMode"},
      {"dial", "Reliable", 1, "Incorrect value for type TransportReliability"},
      {"listen", "unreliable", 26, "Port 0 : listen udp: no stream listener"},
      {"dial", "unreliable", 26, "Failed to dial 127.0.0.1:0 : dial udp: no object stream over datagrams"},
  };
  for (const auto& c : cases) {
    LocalTransport t(c.mode, c.reliability);
    orvane_error::Error e = t.OpenChannel(0, "127.0.0.1");
    ASSERT_NE(e, nullptr) << c.mode << "/" << c.reliability;
    EXPECT_EQ(e->code(), c.code) << c.mode << "/" << c.reliability;
    EXPECT_EQ(e->description(), c.description);
    EXPECT_FALSE(t.IsConnected());
  }
}

TEST(LocalTransport, ListenOnAPortInUseIsCode26) {
  PeerListener taken;
  ASSERT_TRUE(taken.Listen());
  LocalTransport t("listen", "reliable");
  // Binding fails inside OpenChannel itself, before an accept task is started, so the caller gets
  // the cause directly.
  orvane_error::Error e = t.OpenChannel(taken.Port(), "");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 26);
  EXPECT_EQ(e->description(), "Port " + std::to_string(taken.Port()) + " : bind: Address already in use");
}

TEST(LocalTransport, NeverConnectedAnswersNotConnected) {
  LocalTransport never("dial", "reliable");
  Message m;
  // A braced list is evaluated left to right, so the read and the send run before the close.
  for (orvane_error::Error e : {never.ReadMessage(m, 1), never.SendMessage(m), never.CloseChannel()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code(), 34);
    EXPECT_EQ(e->description(), "channel not connected");
  }

  // A listener closed before any peer came: the accepting task ends quietly.
  const size_t logMark = orvane_perf::CurrentLogCopy().size();
  LocalTransport listening("listen", "reliable");
  ASSERT_EQ(listening.OpenChannel(0, ""), nullptr);
  const uint16_t port = listening.mPort;
  // The close wakes the accepting task, so its join does not wait for a peer. The answer is still
  // 34, since there was no connection to end.
  orvane_error::Error e = listening.CloseChannel();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 34);
  LocalTransport late("dial", "reliable");
  EXPECT_NE(late.OpenChannel(port, "127.0.0.1"), nullptr);  // the listener is gone
  // The accepting task skips its failure line once a close has been requested.
  EXPECT_EQ(orvane_perf::CurrentLogCopy().substr(logMark).find(kClosedText), std::string::npos);
}

TEST(LocalTransport, OpensOnlyOnce) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  // Refused before anything is dialled, so the stored connection and its stream state are
  // untouched.
  orvane_error::Error e = d.transport->OpenChannel(d.listener.Port(), "127.0.0.1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 26);
  EXPECT_TRUE(d.transport->IsConnected());  // the first connection stays
}

TEST(LocalTransport, ReadTimeoutIsCutToWholeSeconds) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  PeerStream robot(*d.peer);

  // 0.5 s is a deadline of now: nothing waiting, so the read fails at once.
  Message got;
  orvane_error::Error e = d.transport->ReadMessage(got, 0.5);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 29);
  EXPECT_EQ(e->description(), "i/o timeout");
  // The deadline passed before the first byte of a message, so nothing was half read and the
  // stream can go on.
  EXPECT_FALSE(d.transport->ReadStreamEnded());

  // 1.9 s waits one second, and the stream stays in step after it.
  const auto start = std::chrono::steady_clock::now();
  e = d.transport->ReadMessage(got, 1.9);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->description(), "i/o timeout");
  // The bounds tell the two cases apart: a wait cut to one second passes both, while a full 1.9 s
  // would break the upper one.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 1900ms);

  ASSERT_EQ(robot.Send(Sample(11)), nullptr);
  ASSERT_EQ(robot.Send(Sample(12)), nullptr);
  // 0 waits without limit, unlike 0.5, whose deadline is now.
  ASSERT_EQ(d.transport->ReadMessage(got, 0), nullptr);
  EXPECT_EQ(got.action(), 11u);
  // Already received: a deadline of now still takes it.
  ASSERT_EQ(d.transport->ReadMessage(got, 0.5), nullptr);
  EXPECT_EQ(got.action(), 12u);
}

TEST(LocalTransport, ATimeoutInsideAMessageEndsTheStream) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  std::string value;
  ASSERT_FALSE(Failed(EncodeMessageValue(Sample(11, "payload"), value)));
  // The count byte and the start of the body arrive, so the deadline strikes inside a message and
  // the reader marks its stream broken.
  ASSERT_TRUE(d.peer->SendBytes(StreamDefinitions() + value.substr(0, 5)));
  Message got;
  orvane_error::Error e = d.transport->ReadMessage(got, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->description(), "i/o timeout");
  EXPECT_TRUE(d.transport->ReadStreamEnded());
  // The rest arrives, but the reader does not guess where it was: it stays failed.
  ASSERT_TRUE(d.peer->SendBytes(value.substr(5) + value));
  // Returns the stored failure without reading, even though a complete good value is now waiting
  // on the socket.
  e = d.transport->ReadMessage(got, -1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), 29);
}

TEST(LocalTransport, CloseEndsABlockedRead) {
  Dialled d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  std::promise<void> reading;
  // Needs its own thread: a read with no limit and a silent peer returns only when the channel is
  // closed.
  auto result = std::async(std::launch::async, [&] {
    Message got;
    reading.set_value();
    return d.transport->ReadMessage(got, -1);
  });
  reading.get_future().wait();
  std::this_thread::sleep_for(20ms);  // let the read reach its wait; the close ends it either way
  EXPECT_EQ(d.transport->CloseChannel(), nullptr);
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  orvane_error::Error e = result.get();
  ASSERT_NE(e, nullptr);
  // The code is left open because the close may win the race. A read that has not yet fetched the
  // connection answers not connected, while one already waiting fails on its stream.
  EXPECT_FALSE(e->success());
  EXPECT_FALSE(d.transport->IsConnected());
  // The shutdown reaches the other side too, not just the local read.
  EXPECT_TRUE(d.peer->WaitForEnd(kWaitMs));
  orvane_error::Error after = d.transport->SendMessage(Sample(11));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->code(), 34);
}

TEST(LocalTransport, CloseEndsASendBlockedByAPeerThatDoesNotRead) {
  Dialled d;
  d.listener.Listen();
  ASSERT_EQ(d.transport->OpenChannel(d.listener.Port(), "127.0.0.1"), nullptr);
  d.peer = d.listener.Accept(kWaitMs);
  ASSERT_NE(d.peer, nullptr);
  // Far more than both sides' socket buffers hold.
  auto result = std::async(std::launch::async, [&] { return d.transport->SendMessage(Sample(11, std::string(16 << 20, 'x'))); });
  // Some bytes arrive, so the send is under way; then the peer stops reading.
  EXPECT_EQ(d.peer->ReceiveBytes(1000, kWaitMs).size(), 1000u);
  // Still waiting for room: the 16 MiB do not fit into the buffers and the peer has taken just
  // 1000 bytes.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(d.transport->CloseChannel(), nullptr);
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  orvane_error::Error e = result.get();
  ASSERT_NE(e, nullptr);
  // Code 28 is a failed send. Part of the message had already gone out, so the writer would also
  // refuse later messages.
  EXPECT_EQ(e->code(), 28);
  EXPECT_TRUE(Logged("Write error: "));
}

}  // namespace
}  // namespace orvane_transport
