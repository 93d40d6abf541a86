/*
 * Runs the websocket transport against a scripted fake cloud server, checking both what the client
 * calls return and what the server recorded. A script maps an action number to the steps the
 * server takes when a message with that action arrives, so the action passed to Make picks the
 * server's behaviour. The server has to be running before Open, which takes its port from it.
 * Failures are told apart by code: 27 for a dial, 29 for a read, 12 for bytes that do not parse,
 * 34 for a connection that is closed, never opened or failed in writing. The proxy table and URL
 * tests at the end need no server.
 */
#include "orvane_transport/cloud/websocket_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/test_ca.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_security/cloud_address.h"

namespace orvane_transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

Message Make(uint32_t action, std::string data = "") {
  Message m;
  m.set_action(action);
  m.set_clienttype(2);
  m.set_data(std::move(data));
  return m;
}

// Waits (up to 10 s) until `pred` holds.
template <typename P>
bool Eventually(P pred) {
  // The predicate runs again every 10 ms, so it has to bear repetition; one test queues a new
  // message on each pass.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (pred()) return true;
  }
  // A last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Members are destroyed in reverse order, so the server goes before the temporary home that holds
// its directory and the settings.
class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.path() / "cloud";
    ASSERT_EQ(orvane_perf::StartLogging("ws", "ws"), nullptr);
  }
  void TearDown() override { orvane_perf::CloseLogging(); }

  // Starts the fake cloud with a script and points the settings at it.
  void StartCloud(json script, json extraSettings = json::object(), bool tls = true) {
    // A failed ASSERT in a helper leaves only the helper, not the calling test. The settings are
    // written from cloud_, so the start comes first.
    ASSERT_TRUE(cloud_.Start({.dir = dir_, .script = std::move(script), .tls = tls}));
    qox_test::WriteCloudSettings(home_.path(), cloud_, extraSettings);
  }
  Error Open(WebsocketTransport& ws, const std::string& host = "127.0.0.1") {
    return ws.OpenChannel(static_cast<uint16_t>(cloud_.port()), host);
  }
  // Searches the whole current log, so a match may stem from an earlier step of the same test.
  static bool Logged(const std::string& text) {
    return orvane_perf::CurrentLogCopy().find(text) != std::string::npos;
  }
  static void ExpectFailure(const Error& err, int32_t code, const std::string& part) {
    // Fatal, because the lines below dereference err, and success is represented by a null
    // pointer.
    ASSERT_TRUE(orvane_error::IsFailure(err)) << "expected code " << code;
    EXPECT_EQ(err->code(), code) << err->description();
    EXPECT_NE(err->description().find(part), std::string::npos) << err->description();
  }

  qox_test::ScopedHome home_;
  fs::path dir_;
  qox_test::CloudServer cloud_;
};

TEST_F(WebsocketTest, ExchangesMessagesOverMutualTls) {
  StartCloud({{"behaviour", {{"11", {"echo"}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  EXPECT_TRUE(ws.IsConnected());
  EXPECT_EQ(ws.Port(), cloud_.port());
  EXPECT_EQ(ws.Domain(), "127.0.0.1");
  EXPECT_TRUE(Logged("connecting to wss://127.0.0.1:" + std::to_string(cloud_.port()) + "/sig"));
  EXPECT_TRUE(Logged("Loaded CLIENTCERTs certificates"));

  // Larger than 64 KiB: one websocket message each way, unsplit.
  const std::string big(200 * 1024, 'q');
  // Set before the send whose log line is checked next.
  ws.Verbose = true;
  ASSERT_EQ(ws.SendMessage(Make(11, big)), nullptr);
  EXPECT_TRUE(Logged("Sending 11 message"));
  Message reply;
  ASSERT_EQ(ws.ReadMessageFor(reply, 10s), nullptr);
  EXPECT_EQ(reply.data(), big);

  auto opens = cloud_.Events("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["path"], "/sig");
  // The name comes from the client's certificate as the server saw it, which proves the client
  // half of the mutual TLS.
  EXPECT_EQ(opens[0]["client_cn"], "qox-test-client");
  // The server's count for the first recorded message equals the full serialized size, a little
  // over 204,800 bytes; a split message would show a smaller one.
  EXPECT_EQ(cloud_.Messages(11).at(0)["size"].get<size_t>(), Make(11, big).ByteSizeLong());
}

TEST_F(WebsocketTest, CloseSendsNormalClosureOnceAndStopsSends) {
  StartCloud(json::object());
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  EXPECT_EQ(ws.CloseChannel(), nullptr);
  EXPECT_TRUE(Logged("Websocket Channel closed"));
  EXPECT_FALSE(ws.IsConnected());
  // Closing is not idempotent: a second close fails with the same code and text as a send or read
  // after the close.
  ExpectFailure(ws.CloseChannel(), 34, "Websocket not connected");
  ExpectFailure(ws.SendMessage(Make(11)), 34, "Websocket not connected");
  Message m;
  ExpectFailure(ws.ReadMessage(m, 1), 34, "Websocket not connected");

  // The server records the close in its own process, some time after CloseChannel returns, hence
  // the polling.
  ASSERT_TRUE(Eventually([&] { return !cloud_.Events("close").empty(); }));
  EXPECT_EQ(cloud_.Events("close")[0]["code"], 1000);
  EXPECT_TRUE(cloud_.Messages().empty());
}

TEST_F(WebsocketTest, NeverOpenedTransportRefuses) {
  WebsocketTransport ws;
  ExpectFailure(ws.SendMessage(Make(2)), 34, "Websocket not connected");
  Message m;
  // A timeout of -1 means no deadline, yet without a connection the read has to return at once
  // instead of blocking.
  ExpectFailure(ws.ReadMessage(m, -1), 34, "Websocket not connected");
  ExpectFailure(ws.CloseChannel(), 34, "Websocket not connected");
}

TEST_F(WebsocketTest, ReadDeadlinesAreWholeSecondsAndFinal) {
  StartCloud({{"behaviour", {{"11", {{{"kind", "echo"}, {"times", 2}}}}, {"12", {"echo"}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);

  // The server answers twice in a row; once the first copy is read the second
  // is (all but) certainly waiting, and a deadline of "now" still reads it.
  ASSERT_EQ(ws.SendMessage(Make(11, "twice")), nullptr);
  Message m;
  ASSERT_EQ(ws.ReadMessageFor(m, 10s), nullptr);
  // Gives the second copy time to arrive, since the next read does not wait for it.
  std::this_thread::sleep_for(200ms);
  // The fraction is dropped, leaving zero seconds of waiting. That differs from passing 0.0
  // itself, which sets no deadline at all, as the next test shows.
  ASSERT_EQ(ws.ReadMessage(m, 0.9), nullptr);
  EXPECT_EQ(m.data(), "twice");

  // Nothing waiting: 0.9 s is cut to no wait at all.
  const auto start = Clock::now();
  ExpectFailure(ws.ReadMessage(m, 0.9), 29, "i/o timeout");
  // A read that honoured the 0.9 s could not come back before 900 ms, so finishing earlier proves
  // the cut.
  EXPECT_LT(Clock::now() - start, 900ms);
  // The failure is final for this connection, even for a message that arrives later.
  ASSERT_EQ(ws.SendMessage(Make(12, "late")), nullptr);
  // The echo of "late" would easily arrive within 2 s; getting the old timeout instead shows that
  // the first failure is kept.
  ExpectFailure(ws.ReadMessageFor(m, 2s), 29, "i/o timeout");
}

TEST_F(WebsocketTest, NoDeadlineWaitsBeyondASecond) {
  // The 1.3 s delay outlasts a whole second, so a zero or negative timeout mistaken for a deadline
  // of 0 or 1 s would fail here.
  StartCloud({{"behaviour", {{"11", {{{"kind", "echo"}, {"delay", 1.3}}}}}}});
  for (double timeout : {0.0, -1.0}) {
    WebsocketTransport ws;
    ASSERT_EQ(Open(ws), nullptr);
    ASSERT_EQ(ws.SendMessage(Make(11, "slow")), nullptr);
    Message m;
    EXPECT_EQ(ws.ReadMessage(m, timeout), nullptr);
    EXPECT_EQ(m.data(), "slow");
  }
}

TEST_F(WebsocketTest, ServerPingIsAnsweredWithoutAReader) {
  StartCloud({{"behaviour", {{"11", {"ping"}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  ASSERT_EQ(ws.SendMessage(Make(11)), nullptr);
  // Nobody reads while the server pings and waits for the pong.
  std::this_thread::sleep_for(500ms);
  Message m;
  ASSERT_EQ(ws.ReadMessageFor(m, 10s), nullptr);
  // The success flag carries the server's verdict on whether the pong reached it.
  EXPECT_TRUE(m.success()) << "the server saw no pong";
}

TEST_F(WebsocketTest, ServerEndsTheConnection) {
  struct Case {
    const char* step;
    const char* part;
  } cases[] = {{"close", "websocket: close 1000"}, {"drop", "EOF"}, {"garbage", ""}};
  StartCloud({{"behaviour", {{"11", {"close"}}, {"12", {"drop"}}, {"13", {"garbage"}}}}});
  // Counts 11, 12, 13 in step with the cases, so their order has to match the script's keys.
  uint32_t action = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    WebsocketTransport ws;
    ASSERT_EQ(Open(ws), nullptr);
    ASSERT_EQ(ws.SendMessage(Make(action++)), nullptr);
    Message m;
    if (std::string(c.step) == "garbage") {
      // Bytes that are not a message: code 12, and the connection stays usable.
      ExpectFailure(ws.ReadMessageFor(m, 10s), 12, "parse");
      // Only the send is checked. Action 11 makes the server close this connection too, but
      // nothing here reads that.
      EXPECT_EQ(ws.SendMessage(Make(11)), nullptr);
      continue;
    }
    ExpectFailure(ws.ReadMessageFor(m, 10s), 29, c.part);
    // Every later read fails at once with the same text.
    const std::string first = ws.ReadMessage(m, -1)->description();
    EXPECT_NE(first.find(c.part), std::string::npos) << first;
    // A failed read alone does not clear IsConnected, so true here does not mean that the server
    // is still there.
    EXPECT_TRUE(ws.IsConnected());
  }
  // The server's close frame was answered with one of ours.
  auto closes = cloud_.Events("close");
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(closes[0]["code"], 1000);
}

TEST_F(WebsocketTest, OversizedMessageFailsTheRead) {
  // Just 16 bytes over the limit, so the test pins the boundary and not merely some huge size.
  StartCloud({{"behaviour", {{"11", {{{"kind", "big"}, {"size", kMaxWebsocketMessageBytes + 16}}}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  ASSERT_EQ(ws.SendMessage(Make(11)), nullptr);
  Message m;
  ExpectFailure(ws.ReadMessageFor(m, 30s), 29, "read limit exceeded");
}

TEST_F(WebsocketTest, CloseReleasesABlockedReader) {
  StartCloud(json::object());
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  // Written by the reader thread and looked at only after join, so it needs no lock.
  Error readResult;
  std::thread reader([&] {
    Message m;
    readResult = ws.ReadMessage(m, -1);
  });
  // Lets the reader block inside ReadMessage first. A read begun after the close would fail with
  // 34, not the 29 expected below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ws.CloseChannel(), nullptr);
  reader.join();
  ExpectFailure(readResult, 29, "closed");
  ASSERT_TRUE(Eventually([&] { return !cloud_.Events("close").empty(); }));
  EXPECT_EQ(cloud_.Events("close")[0]["code"], 1000);
}

TEST_F(WebsocketTest, ReopenReplacesTheConnectionWithoutACloseFrame) {
  StartCloud({{"behaviour", {{"11", {"echo"}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  // Opening again without CloseChannel is allowed and drops the old connection.
  ASSERT_EQ(Open(ws), nullptr);
  ASSERT_TRUE(Eventually([&] { return !cloud_.Events("close").empty(); }));
  // 1006 never travels in a frame; an endpoint reports it itself when the connection ended without
  // a close frame.
  EXPECT_EQ(cloud_.Events("close")[0]["code"], 1006);  // dropped, not closed
  ASSERT_EQ(ws.SendMessage(Make(11, "again")), nullptr);
  Message m;
  ASSERT_EQ(ws.ReadMessageFor(m, 10s), nullptr);
  EXPECT_EQ(m.data(), "again");
}

// Many senders and one reader on one connection: every message arrives whole,
// and each sender's messages keep their order.
TEST_F(WebsocketTest, ConcurrentSendersAndAReader) {
  StartCloud({{"behaviour", {{"11", {"echo"}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes run from 100 to 18,100 bytes and each sender has its own letter, so bytes mixed
        // from two messages would show up in the comparison below.
        Message m = Make(11, std::string(100 + (i % 7) * 3000, 'a' + t));
        m.set_framecount(i);
        m.set_senderid(std::to_string(t));
        if (ws.SendMessage(m) != nullptr) ++failures;
      }
    });
  }
  // The next frame count expected from each sender. Senders may interleave freely, but within one
  // sender the counts must rise by one without gaps.
  std::vector<int64_t> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    Message m;
    ASSERT_EQ(ws.ReadMessageFor(m, 10s), nullptr);
    const int t = std::stoi(m.senderid());
    EXPECT_EQ(m.framecount(), next[t]++);
    EXPECT_EQ(m.data(), std::string(100 + (m.framecount() % 7) * 3000, 'a' + t));
  }
  // Reading goes on while the senders write; they are joined only after all 600 echoes have
  // arrived.
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ws.CloseChannel(), nullptr);
}

// Queued messages leave in the order handed over, mixed with waiting sends,
// and all of them before the close frame of a close that follows at once.
TEST_F(WebsocketTest, QueuedMessagesLeaveInOrderBeforeTheClose) {
  StartCloud(json::object());  // action 11 is recorded and dropped
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  constexpr int kMessages = 300;
  std::vector<int64_t> sizes;  // tell the messages apart in the server's record
  for (int i = 0; i < kMessages; ++i) {
    // Adding i makes each length unique: i = 7 gives 40,107 and i = 12 gives 40,112, though both
    // have the remainder 2. The jumps of 20,000 mix short and long writes.
    Message m = Make(11, std::string(100 + (i % 5) * 20000 + i, 'q'));
    m.set_framecount(i);
    sizes.push_back(static_cast<int64_t>(m.ByteSizeLong()));
    // Every tenth waits for its write; the rest only join the outbox.
    ASSERT_EQ(i % 10 == 9 ? ws.SendMessage(m) : ws.QueueMessage(m), nullptr) << i;
  }
  EXPECT_EQ(ws.CloseChannel(), nullptr);
  ASSERT_TRUE(Eventually([&] { return !cloud_.Events("close").empty(); }));
  EXPECT_EQ(cloud_.Events("close")[0]["code"], 1000);
  std::vector<int64_t> order;
  for (auto& m : cloud_.Messages(11)) order.push_back(m.value("size", 0));
  // Comparing the whole lists catches a lost, repeated or reordered message alike.
  EXPECT_EQ(order, sizes);
  // After the close nothing is taken.
  ExpectFailure(ws.QueueMessage(Make(11)), 34, "Websocket not connected");
}

// A queued write that fails is reported by the next call, and by every call
// after it, queued or waiting.
TEST_F(WebsocketTest, AFailedQueuedWriteIsReportedByTheNextCalls) {
  StartCloud({{"behaviour", {{"12", {"drop"}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);
  // Success here means only that the message was taken; the server drops the connection once it
  // arrives.
  ASSERT_EQ(ws.QueueMessage(Make(12)), nullptr);
  Error failed;
  // Each pass queues another message until one is refused, because the client learns of the drop
  // only after a while.
  ASSERT_TRUE(Eventually([&] {
    failed = ws.QueueMessage(Make(11, "after the drop"));
    return orvane_error::IsFailure(failed);
  }));
  EXPECT_EQ(failed->code(), 34);
  // The stored text has to name the original failure, not the cancelling of writes that followed
  // from it.
  EXPECT_EQ(failed->description().find("Operation canceled"), std::string::npos) << failed->description();
  for (Error again : {ws.QueueMessage(Make(11)), ws.SendMessage(Make(11))}) {
    ASSERT_TRUE(orvane_error::IsFailure(again));
    EXPECT_EQ(again->code(), 34);
    // Same text each time: the first error is kept and handed out again, whichever way the message
    // is sent.
    EXPECT_EQ(again->description(), failed->description());
  }
}

TEST_F(WebsocketTest, DialFailures) {
  // Nothing listens on the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname then reads back. The socket
  // stays bound without listening, so connections to that port are refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t closedPort = ntohs(addr.sin_port);

  StartCloud(json::object());
  WebsocketTransport ws;
  ExpectFailure(ws.OpenChannel(closedPort, "127.0.0.1"), 27, "refused");
  EXPECT_TRUE(Logged("dial error:   dial tcp 127.0.0.1:" + std::to_string(closedPort)));
  EXPECT_FALSE(ws.IsConnected());

  // A listener that never answers: the handshake limit ends the dial.
  ASSERT_EQ(::listen(fd, 4), 0);
  // The kernel completes TCP connections for a listening socket even though accept is never
  // called, so the connect succeeds and only this limit can end the wait for an answer.
  ws.SetDialOptions({.handshakeLimit = 300ms});
  const auto start = Clock::now();
  ExpectFailure(ws.OpenChannel(closedPort, "127.0.0.1"), 27, "i/o timeout");
  // Generous slack over the 300 ms, meant to catch a limit that is ignored rather than to measure
  // it.
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(fd);
}

TEST_F(WebsocketTest, MaterialFailuresAreReturnedUnchanged) {
  StartCloud(json::object(), {{"tls_key_file", ""}});
  WebsocketTransport ws;
  // Key material that cannot be loaded shares code 27 with a failed dial, so the text is what
  // tells them apart.
  ExpectFailure(Open(ws), 27, "unable to load key pair");
}

TEST_F(WebsocketTest, ServerCertificateMustChainToTheConfiguredCa) {
  StartCloud(json::object());
  // Another CA in the settings: the server's chain does not verify.
  const fs::path other = home_.path() / "other";
  ASSERT_TRUE(qox_test::MakeTestCa(other));
  // The server keeps running with its own certificate; only the client's settings change, and the
  // next Open picks them up.
  qox_test::WriteCloudSettings(home_.path(), cloud_, {{"tls_ca_file", (other / "ca.pem").string()}});
  WebsocketTransport ws;
  ExpectFailure(Open(ws), 27, "certificate verify failed");

  // A client certificate the server does not trust: the server refuses.
  qox_test::WriteCloudSettings(home_.path(), cloud_,
                               {{"tls_cert_file", (other / "client.pem").string()},
                                {"tls_key_file", (other / "client.key").string()}});
  // These settings no longer name the other CA, so the server's certificate verifies again and
  // only the client's is wrong.
  Error err = Open(ws);
  if (orvane_error::IsSuccess(err)) {
    // TLS 1.3 reports the refusal only on the first read.
    Message m;
    // In TLS 1.3 the client finishes its handshake before the server has judged the client
    // certificate, so Open may succeed and the refusal then surfaces as a read error, 29 instead
    // of 27.
    err = ws.ReadMessageFor(m, 10s);
    ExpectFailure(err, 29, "");
  } else {
    ExpectFailure(err, 27, "");
  }
}

TEST_F(WebsocketTest, ServerNameIsVerified) {
  // The certificate names only "localhost": dialling the address must fail.
  ASSERT_TRUE(cloud_.Start({.dir = dir_, .script = json::object(), .certHosts = "localhost"}));
  qox_test::WriteCloudSettings(home_.path(), cloud_);
  WebsocketTransport ws;
  ExpectFailure(Open(ws), 27, "certificate verify failed");
  // Same server and same CA: only the dialled name differs, so the failure above came from the
  // name check.
  EXPECT_EQ(Open(ws, "localhost"), nullptr);
}

// Nanoseconds since the Unix epoch. The braces make the product 64-bit; about 1.6e18 fits, where a
// 32-bit int would overflow.
int64_t Spring2022() { return int64_t{1647345600} * 1000000000; }  // 15 March 2022, noon UTC

TEST_F(WebsocketTest, PlainWebsocketOnlyForTheOverrideAddress) {
  // The scheme and the clock are process-wide state, so both are set here and put back at the end
  // to keep them from leaking into other tests.
  orvane_security::ResetCloudSchemeForTesting();
  orvane_perf::SetClockForTesting(&Spring2022);
  ASSERT_TRUE(qox_test::MakeTestCa(dir_));  // TLS files exist, so only the scheme decides
  StartCloud({{"behaviour", {{"11", {"echo"}}}}}, json::object(), /*tls=*/false);
  // The configured cloud is 127.0.0.1; the override names another loopback address.
  fs::create_directories(home_.path() / ".qox/robot");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next line looks up the address.
  std::ofstream(home_.path() / ".qox/robot/cloud_ip") << "127.0.0.1\n";
  ASSERT_EQ(orvane_security::GetTarvenoxIP(), "127.0.0.1");
  WebsocketTransport ws;
  // The override equals the configured address: still TLS, so the plain server fails the dial.
  ExpectFailure(Open(ws), 27, "");

  // Now the configured address differs from the override, which is what allows plain ws. Nothing
  // dials the configured one, since Open passes its host itself.
  qox_test::WriteCloudSettings(home_.path(), cloud_, {{"cloud_address", "192.0.2.1"}});
  ASSERT_EQ(orvane_security::GetTarvenoxIP(), "127.0.0.1");
  ASSERT_EQ(Open(ws), nullptr);
  EXPECT_TRUE(Logged("connecting to ws://127.0.0.1:"));
  ASSERT_EQ(ws.SendMessage(Make(11, "plain")), nullptr);
  Message m;
  ASSERT_EQ(ws.ReadMessageFor(m, 10s), nullptr);
  EXPECT_EQ(m.data(), "plain");
  orvane_perf::SetClockForTesting(nullptr);
  orvane_security::ResetCloudSchemeForTesting();
}

TEST_F(WebsocketTest, ThroughAnHttpConnectProxy) {
  StartCloud({{"behaviour", {{"11", {"echo"}}}}});
  const fs::path record = home_.path() / "proxy.jsonl";
  qox_test::ChildProcess proxy;
  auto port = proxy.Start({"/usr/bin/python3", "-B", (qox_test::FixtureSourceDir() / "cloud/connect_proxy.py").string(),
                           "--record", record.string()},
                          "READY ");
  ASSERT_TRUE(port);
  WebsocketTransport ws;
  // The port arrives as text from the proxy's READY line. The authorization value is sent as
  // given, and the recorded header is compared with it below.
  ws.SetDialOptions({.proxy = ProxyTarget{"127.0.0.1", static_cast<uint16_t>(std::stoi(*port)), "Basic dTpw"}});
  ASSERT_EQ(Open(ws), nullptr);
  ASSERT_EQ(ws.SendMessage(Make(11, "tunnelled")), nullptr);
  Message m;
  ASSERT_EQ(ws.ReadMessageFor(m, 10s), nullptr);
  EXPECT_EQ(m.data(), "tunnelled");
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  json request = json::parse(line);
  EXPECT_EQ(request["method"], "CONNECT");
  // The tunnel's target is the cloud server, not the proxy, so TLS still runs end to end between
  // client and cloud.
  EXPECT_EQ(request["target"], "127.0.0.1:" + std::to_string(cloud_.port()));
  EXPECT_EQ(request["authorization"], "Basic dTpw");

  qox_test::ChildProcess refusing;
  port = refusing.Start({"/usr/bin/python3", "-B", (qox_test::FixtureSourceDir() / "cloud/connect_proxy.py").string(),
                         "--record", record.string(), "--refuse", "407"},
                        "READY ");
  ASSERT_TRUE(port);
  ws.SetDialOptions({.proxy = ProxyTarget{"127.0.0.1", static_cast<uint16_t>(std::stoi(*port)), ""}});
  // The same transport takes new dial options for its next Open. A proxy's refusal counts as a
  // failed dial, with the HTTP status in the text.
  ExpectFailure(Open(ws), 27, "proxy refused the tunnel: 407");
}

// Adds nothing to the fixture; it only groups the request and reply tests under their own suite
// name.
class RequestReplyTest : public WebsocketTest {};

TEST_F(RequestReplyTest, AcceptedAndOtherReplies) {
  StartCloud({{"behaviour",
               {{"6", {"reply", "wrong_action", {{"kind", "fail"}, {"code", 5}, {"text", "no ICE today"}}}}}}});
  WebsocketTransport ws;
  ASSERT_EQ(Open(ws), nullptr);

  // Each request for action 6 uses up one scripted step, so the three calls have to stay in the
  // script's order: reply, wrong action, refusal.
  auto [ok, okErr] = RequestReply(ws, Make(6));
  EXPECT_EQ(okErr, nullptr);
  EXPECT_EQ(ok.action(), 6u);
  EXPECT_EQ(ok.actionstate(), 1u);

  // A different action with no error record: no error; the caller decides.
  auto [other, otherErr] = RequestReply(ws, Make(6));
  EXPECT_EQ(otherErr, nullptr);
  EXPECT_EQ(other.action(), 7u);

  // A refusal: the reply's own error, and the connection stays open.
  auto [refused, refusedErr] = RequestReply(ws, Make(6));
  // Code 5 comes from the server's reply, unlike 29 or 12, which the transport itself produces.
  ExpectFailure(refusedErr, 5, "no ICE today");
  EXPECT_TRUE(ws.IsConnected());
  EXPECT_EQ(ws.SendMessage(Make(11)), nullptr);
}

TEST_F(RequestReplyTest, SilenceAndGarbageCloseTheTransport) {
  StartCloud({{"behaviour", {{"6", {"silent", "garbage"}}}}}, {{"reply_wait_ms", 300}});
  // The server's steps carry on across connections: the first transport meets "silent" and times
  // out with 29, the second "garbage" and gets 12.
  for (int32_t code : {29, 12}) {
    // Only the silent server is waited for briefly; the garbage gets all the time it needs.
    if (code == 12) qox_test::WriteCloudSettings(home_.path(), cloud_);
    WebsocketTransport ws;
    ASSERT_EQ(Open(ws), nullptr);
    auto [reply, err] = RequestReply(ws, Make(6));
    ExpectFailure(err, code, "");
    // RequestReply closes the transport on these failures, whereas a bare ReadMessage leaves it
    // connected after the same garbage.
    EXPECT_FALSE(ws.IsConnected());
  }
}

TEST(ProxyFromEnvironment, Table) {
  // The rows show that wss looks at the HTTPS variable and ws at the HTTP one, in either case of
  // letters, that a proxy without a port gets 80, and that loopback hosts go direct even with a
  // proxy set.
  struct Case {
    const char* scheme;
    const char* host;
    // Exclusions match by list entry, network range, domain suffix or host with port. A suffix
    // counts only at a dot, so "a.test" does not exclude "ba.test".
    std::map<std::string, std::string> env;
    const char* proxyHost;  // nullptr: direct
    uint16_t proxyPort;
  } cases[] = {
      {"wss", "203.0.113.5", {}, nullptr, 0},
      {"wss", "203.0.113.5", {{"HTTPS_PROXY", "http://proxy.test:3128"}}, "proxy.test", 3128},
      {"wss", "203.0.113.5", {{"https_proxy", "proxy.test"}}, "proxy.test", 80},
      {"wss", "203.0.113.5", {{"HTTP_PROXY", "http://proxy.test:3128"}}, nullptr, 0},
      {"ws", "203.0.113.5", {{"HTTP_PROXY", "http://p:8080/"}}, "p", 8080},
      {"wss", "127.0.0.1", {{"HTTPS_PROXY", "http://p:1"}}, nullptr, 0},
      {"wss", "localhost", {{"HTTPS_PROXY", "http://p:1"}}, nullptr, 0},
      {"wss", "203.0.113.5", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, nullptr, 0},
      {"wss", "203.0.113.5", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test, 203.0.113.0/24"}}, nullptr, 0},
      {"wss", "203.0.114.5", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "203.0.113.0/24"}}, "p", 1},
      {"wss", "cloud.a.test", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".a.test"}}, nullptr, 0},
      {"wss", "a.test", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test:6000"}}, nullptr, 0},
      {"wss", "a.test", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test:7000"}}, "p", 1},
      {"wss", "ba.test", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test"}}, "p", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
    // Stands in for getenv, with null for an unset variable. The pointers refer to strings in the
    // case's own map, which outlives the call.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // The target port is 6000 in every row, so an exclusion for a.test:6000 applies while one for
    // a.test:7000 does not.
    auto [proxy, err] = ProxyFromEnvironment(c.scheme, c.host, 6000, env);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(proxy.has_value(), c.proxyHost != nullptr);
    if (proxy) {
      EXPECT_EQ(proxy->host, c.proxyHost);
      EXPECT_EQ(proxy->port, c.proxyPort);
    }
  }
}

TEST(ProxyFromEnvironment, ProxyUrls) {
  // Escapes are decoded only after the URL is split: %40 does not end the user part and %3A does
  // not start the password. The brackets around the IPv6 host are removed.
  auto [withUser, e1] = ParseProxyUrl("http://us%40er:pa%3Ass@[2001:db8::1]:3128");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->host, "2001:db8::1");
  EXPECT_EQ(withUser->port, 3128);
  EXPECT_EQ(withUser->authorization, "Basic dXNAZXI6cGE6c3M=");  // "us@er:pa:ss"
  // In turn: an unsupported scheme, a missing host, port zero, a port above 65535 and a port that
  // is not a number.
  for (const char* bad : {"socks5://p:1", "http://:80", "http://p:0", "http://p:99999", "http://p:x"}) {
    auto [proxy, err] = ParseProxyUrl(bad);
    EXPECT_FALSE(proxy) << bad;
    EXPECT_TRUE(orvane_error::IsFailure(err)) << bad;
  }
}

}  // namespace
}  // namespace orvane_transport
