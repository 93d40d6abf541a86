// The cloud signalling path against the fake cloud server (tests/fixtures/
// cloud/cloud_server.py, TLS with client certificates on loopback):
//  - a login round trip and a 100-robot list request, as the client makes them;
//  - the websocket's send path and echo round trip for 100-byte and 1 MiB
//    messages, side by side with a plain Beast client on the same server, so
//    the ratio shows what WebsocketTransport adds (its I/O thread hand-off and
//    queues) over a bare synchronous Beast stream; the 100-byte queued send
//    also as interleaved pairs with the ratio per pair.
// The server is Python: absolute rates mostly measure it; compare the pairs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fixtures/cloud/cloud_fixture.h"
#include "orvane/login.h"
#include "orvane_perf/log.h"
#include "orvane_transport/cloud/websocket_transport.h"
#include "orvane_utils/remote_robots.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using orvane_transport::WebsocketTransport;

constexpr int kSinkAction = 11;  // recorded nowhere, answered never
constexpr int kEchoAction = 12;  // sent back unchanged

// One server and one HOME for the whole run.
struct Environment {
  fs::path home;
  qox_test::CloudServer cloud;

  Environment() {
    char tmpl[] = "/tmp/qox-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    home = tmpl;
    setenv("HOME", home.c_str(), 1);
    nlohmann::json script = {
        {"users", {{{"email", "bench@example.test"}, {"password", "pw"}, {"user_id", "u-1"}}}},
        {"robot_count", 100},
        {"check_token", false},
        {"behaviour", {{std::to_string(kSinkAction), {"sink"}}, {std::to_string(kEchoAction), {"echo"}}}}};
    // No record: writing every message down would be the slowest part.
    if (!cloud.Start({.dir = home / "cloud", .script = script, .recordMessages = false}))
      throw std::runtime_error("the fake cloud did not start");
    qox_test::WriteCloudSettings(home, cloud);
  }
  ~Environment() {
    cloud.Stop();
    fs::remove_all(home);
  }
};

Environment& Env() {
  static Environment* env = new Environment();  // lives for the process; the server is stopped at exit
  static const bool registered = [] {
    std::atexit([] { delete env; });
    return true;
  }();
  (void)registered;
  return *env;
}

std::unique_ptr<WebsocketTransport> OpenTransport() {
  auto ws = std::make_unique<WebsocketTransport>();
  if (ws->OpenChannel(static_cast<uint16_t>(Env().cloud.port()), "127.0.0.1") != nullptr)
    throw std::runtime_error("dial failed");
  return ws;
}

std::string Payload(size_t size, int action) {
  orvane_msgs::Message m;
  m.set_action(static_cast<uint32_t>(action));
  m.set_clienttype(2);
  m.set_data(std::string(size, 'x'));
  return m.SerializeAsString();
}

// A bare synchronous Beast client with the same TLS material.
class PlainBeastClient {
 public:
  PlainBeastClient() : ctx_(Context()), ws_(ioc_, ctx_) {
    Environment& env = Env();
    net::ip::tcp::resolver resolver(ioc_);
    const std::string port = std::to_string(env.cloud.port());
    const char* step = "connect";
    try {
      beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", port));
      step = "tls";
      ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      ws_.next_layer().handshake(ssl::stream_base::client);
      step = "upgrade";
      ws_.handshake("127.0.0.1:" + port, "/sig");
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(step) + ": " + e.what());
    }
    ws_.binary(true);
    ws_.read_message_max(64u << 20);
  }
  ~PlainBeastClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  void Write(const std::string& bytes) { ws_.write(net::buffer(bytes)); }
  size_t Read() {
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    return buffer_.size();
  }

 private:
  // Complete before the stream exists: the stream's TLS session copies the
  // context's certificate when it is made.
  static ssl::context Context() {
    Environment& env = Env();
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(env.cloud.caFile().string());
    ctx.use_certificate_chain_file(env.cloud.clientCert().string());
    ctx.use_private_key_file(env.cloud.clientKey().string(), ssl::context::pem);
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  }

  net::io_context ioc_;
  ssl::context ctx_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
};

void BM_LoginRoundTrip(benchmark::State& state) {
  auto ws = OpenTransport();
  for (auto _ : state) {
    auto [user, connection, err] = orvane::LoginUser(*ws, "bench@example.test", "pw", false, "");
    if (orvane_error::IsFailure(err)) state.SkipWithError(err->description().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginRoundTrip)->UseRealTime();

void BM_RobotList100(benchmark::State& state) {
  auto ws = OpenTransport();
  orvane_msgs::UserDetails user;
  orvane_msgs::GeoRangeStruct geo;
  for (auto _ : state) {
    auto [robots, err] = orvane_utils::GetRemoteRobots(*ws, user, geo);
    if (robots.size() != 100) state.SkipWithError("not 100 robots");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RobotList100)->UseRealTime();

// Messages per second into a server that reads and drops them.
void BM_Send_Transport(benchmark::State& state) {
  auto ws = OpenTransport();
  const std::string bytes = Payload(static_cast<size_t>(state.range(0)), kSinkAction);
  for (auto _ : state) {
    if (ws->SendBytes(bytes) != nullptr) state.SkipWithError("send failed");
  }
  // One echo at the end, so the server has taken everything before the clock stops.
  ws->SendBytes(Payload(1, kEchoAction));
  orvane_msgs::Message m;
  ws->ReadMessageFor(m, std::chrono::seconds(60));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Send_Transport)->Arg(100)->Arg(1 << 20)->UseRealTime();

void BM_Send_PlainBeast(benchmark::State& state) {
  PlainBeastClient client;
  const std::string bytes = Payload(static_cast<size_t>(state.range(0)), kSinkAction);
  for (auto _ : state) client.Write(bytes);
  client.Write(Payload(1, kEchoAction));
  client.Read();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Send_PlainBeast)->Arg(100)->Arg(1 << 20)->UseRealTime();

// Messages per pair round of the send comparison below.
constexpr int kSendRound = 2000;

// 100-byte sends that await no reply, the library's queued form against a
// plain synchronous Beast client, rounds interleaved (T P P T T P ...) on warm
// connections. A round is kSendRound messages and one more sent with a wait,
// so it ends when all of them are on the wire; the server is drained by an
// echo between rounds, outside the clock. Ratio per pair: plain time over the
// library's time (1.0: as fast as the plain client), min and median.
void BM_Send100_QueuedVsPlainBeast(benchmark::State& state) {
  auto ws = OpenTransport();
  PlainBeastClient client;
  const std::string bytes = Payload(100, kSinkAction);
  const std::string echo = Payload(1, kEchoAction);
  orvane_msgs::Message reply;
  using Clock = std::chrono::steady_clock;
  auto transportRound = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kSendRound; ++i)
      if (ws->QueueBytes(bytes) != nullptr) return -1.0;
    if (ws->SendBytes(bytes) != nullptr) return -1.0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (ws->SendBytes(echo) != nullptr || ws->ReadMessageFor(reply, std::chrono::seconds(60)) != nullptr) return -1.0;
    return seconds;
  };
  auto plainRound = [&] {
    const auto start = Clock::now();
    for (int i = 0; i <= kSendRound; ++i) client.Write(bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    client.Write(echo);
    client.Read();
    return seconds;
  };
  transportRound();  // warm both connections
  plainRound();
  std::vector<double> ratios;
  bool transportFirst = true;
  for (auto _ : state) {
    // The order flips every pair, so a drift of the machine's load favours neither.
    double t = 0;
    double p = 0;
    if (transportFirst) {
      t = transportRound();
      p = plainRound();
    } else {
      p = plainRound();
      t = transportRound();
    }
    transportFirst = !transportFirst;
    if (t <= 0) {
      state.SkipWithError("send failed");
      return;
    }
    ratios.push_back(p / t);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(state.iterations() * 2 * (kSendRound + 1));
}
BENCHMARK(BM_Send100_QueuedVsPlainBeast)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// Round trips per second: send, then read the echo.
void BM_Echo_Transport(benchmark::State& state) {
  auto ws = OpenTransport();
  const std::string bytes = Payload(static_cast<size_t>(state.range(0)), kEchoAction);
  orvane_msgs::Message reply;
  for (auto _ : state) {
    if (ws->SendBytes(bytes) != nullptr || ws->ReadMessageFor(reply, std::chrono::seconds(60)) != nullptr)
      state.SkipWithError("echo failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Echo_Transport)->Arg(100)->Arg(1 << 20)->UseRealTime();

void BM_Echo_PlainBeast(benchmark::State& state) {
  PlainBeastClient client;
  const std::string bytes = Payload(static_cast<size_t>(state.range(0)), kEchoAction);
  for (auto _ : state) {
    client.Write(bytes);
    client.Read();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Echo_PlainBeast)->Arg(100)->Arg(1 << 20)->UseRealTime();

}  // namespace
