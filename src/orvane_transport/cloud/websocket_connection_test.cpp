// The connection under load against a plain websocket server in this process
// (Beast, on loopback): shutdown while writes are on the wire, and the server's
// close while a burst of queued messages is lined up.
//
// Each scenario runs in a child process (a death test that must exit 0), so a
// crash, a sanitizer report or a hang (the alarm) fails it instead of taking
// the whole test binary down.

#include "orvane_transport/cloud/websocket_connection.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "orvane_transport/cloud/websocket_transport.h"

namespace orvane_transport::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using orvane_error::Failed;
using orvane_error::Failure;

// A scenario that has not finished by then hangs.
constexpr unsigned kScenarioSeconds = 60;

// Scenarios run in the child, where a failed EXPECT would only reach standard
// output: what fails is told on standard error and the child exits 1.
std::atomic<bool> childFailed{false};
void Expect(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "expected: %s\n", what.c_str());
  childFailed = true;
}

// Accepts connections and runs `session` on each upgraded websocket, each on
// a thread of its own; a session ends when the client goes away. The scenario
// ends its process without stopping the server (sessions may sit in a blocking
// call for ever: a peer that never reads), so its threads own what they use.
class PlainServer {
 public:
  using Session = std::function<void(websocket::stream<tcp::socket>&)>;

  explicit PlainServer(Session session) {
    auto listener = std::make_shared<Listener>();
    mPort = listener->acceptor.local_endpoint().port();
    std::thread([listener, session = std::move(session)] {
      for (;;) {
        tcp::socket socket(listener->ioc);
        boost::system::error_code ec;
        listener->acceptor.accept(socket, ec);
        if (ec) return;
        std::thread([session, socket = std::move(socket)]() mutable {
          websocket::stream<tcp::socket> ws(std::move(socket));
          boost::system::error_code e;
          ws.accept(e);
          if (!e) session(ws);
        }).detach();
      }
    }).detach();
  }

  uint16_t Port() const { return mPort; }

 private:
  struct Listener {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
  };
  uint16_t mPort = 0;
};

DialRequest Plain(uint16_t port) {
  DialRequest request;
  request.host = "127.0.0.1";
  request.port = port;
  request.limit = 5000ms;
  return request;
}

void ReadUntilGone(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    ws.read(buffer, ec);
    buffer.clear();
  }
}

// Runs `scenario` in a child process that must exit with 0 within the alarm.
void InChild(const std::function<void()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(kScenarioSeconds);
        scenario();
        std::_Exit(childFailed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Shutdown from one thread while another's write is on the wire: the write is
// answered, its bytes stay alive until the stream is done with them, and
// nothing is freed twice.
TEST(WebsocketConnectionLoad, ShutdownWhileABlockingWriteWaitsForAPeerThatNeverReads) {
  InChild([] {
    PlainServer server([](websocket::stream<tcp::socket>&) { std::this_thread::sleep_for(1h); });
    for (int round = 0; round < 3; ++round) {
      WebsocketConnection conn;
      const Failure dialled = conn.Dial(Plain(server.Port()));
      Expect(!Failed(dialled), "dial: " + dialled);
      if (Failed(dialled)) return;
      Failure written = "unset";
      std::thread writer([&] { written = conn.Write(std::string(8 << 20, 'x')); });
      std::this_thread::sleep_for(100ms);  // the write has filled the socket's buffers
      conn.Shutdown();
      writer.join();
      Expect(Failed(written), "the write on the wire fails");
      Expect(conn.Write("after") == "websocket: use of closed connection", "later writes answer the closed text");
    }
  });
}

TEST(WebsocketConnectionLoad, ShutdownWhileWritingToAReadingPeer) {
  InChild([] {
    PlainServer server(ReadUntilGone);
    for (int round = 0; round < 20; ++round) {
      WebsocketConnection conn;
      const Failure dialled = conn.Dial(Plain(server.Port()));
      Expect(!Failed(dialled), "dial: " + dialled);
      if (Failed(dialled)) return;
      std::atomic<bool> stop{false};
      // One blocking and one queueing sender, each until its sends fail.
      std::thread blocking([&] {
        while (!Failed(conn.Write(std::string(256 << 10, 'b')))) {
        }
      });
      std::thread queueing([&] {
        while (!stop && !Failed(conn.Queue(std::string(256 << 10, 'q')))) {
        }
      });
      std::this_thread::sleep_for(20ms);
      conn.Shutdown();
      stop = true;
      blocking.join();
      queueing.join();
      Expect(Failed(conn.WriteFailure()), "writing has ended");
    }
  });
}

// The server closes while messages are lined up: the close is answered, the
// reader learns of it, the lined-up and later sends fail instead of hanging,
// and Close returns.
TEST(WebsocketConnectionLoad, ServerCloseDuringABurstOfQueuedSends) {
  InChild([] {
    std::atomic<int> seen{0};
    std::atomic<bool> answered{false};
    PlainServer server([&](websocket::stream<tcp::socket>& ws) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      while (!ec && seen < 200) {
        ws.read(buffer, ec);
        buffer.clear();
        ++seen;
      }
      // Sends the close frame, then reads (dropping messages) until the client's answer.
      ws.close(websocket::close_code::normal, ec);
      answered = !ec;
    });
    WebsocketConnection conn;
    const Failure dialled = conn.Dial(Plain(server.Port()));
    Expect(!Failed(dialled), "dial: " + dialled);
    if (Failed(dialled)) return;
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          if (Failed(conn.Queue(std::string(100, 'm')))) return;
        }
      });
    }
    auto [message, failure] = conn.Read(WebsocketConnection::Clock::now() + 10s);
    Expect(!message, "no message");
    Expect(failure.rfind("websocket: close 1000", 0) == 0, "the server's close ends reading, not: " + failure);
    for (auto& s : senders) s.join();
    Expect(Failed(conn.Write("goodbye")), "a blocking write after the close fails");
    Expect(Failed(conn.Queue("late")), "a queued write after the close fails");
    conn.Close();
    for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(10ms);
    Expect(answered, "the server's close was answered");
  });
}

// The server pings while a large message is still on the wire when Close is
// called: Beast answers the ping once the write is done and reads again, and
// the close must still end that read and send its frame, not wait out its time.
TEST(WebsocketConnectionLoad, CloseAfterAPingDuringTheLastWrite) {
  InChild([] {
    std::promise<std::string> ended;
    auto seen = ended.get_future();
    PlainServer server([&](websocket::stream<tcp::socket>& ws) {
      std::this_thread::sleep_for(200ms);  // the client's write fills the buffers
      ws.ping({});
      std::this_thread::sleep_for(200ms);
      // The rest is drained below the websocket (unmasking megabytes is slow in
      // a sanitizer tree, and the close waits only so long): the stream ends
      // with the client's close frame, masked, two payload bytes.
      std::vector<unsigned char> tail;
      unsigned char chunk[1 << 16];
      boost::system::error_code ec;
      while (!ec) {
        const size_t n = ws.next_layer().read_some(net::buffer(chunk), ec);
        tail.insert(tail.end(), chunk, chunk + n);
        if (tail.size() > 8) tail.erase(tail.begin(), tail.end() - 8);
      }
      if (tail.size() == 8 && tail[0] == 0x88 && tail[1] == 0x82)
        ended.set_value("close " + std::to_string(((tail[6] ^ tail[2]) << 8) | (tail[7] ^ tail[3])));
      else
        ended.set_value("no close frame at the end");
    });
    WebsocketConnection conn;
    const Failure dialled = conn.Dial(Plain(server.Port()));
    Expect(!Failed(dialled), "dial: " + dialled);
    if (Failed(dialled)) return;
    Expect(!Failed(conn.Queue(std::string(8 << 20, 'x'))), "queued");
    std::this_thread::sleep_for(100ms);
    conn.Close();
    const std::string got = seen.get();
    Expect(got == "close 1000", "the server receives the close frame, not: " + got);
  });
}

}  // namespace
}  // namespace orvane_transport::detail
