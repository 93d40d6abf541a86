// The cloud signalling path against the fake cloud server (tests/fixtures/
// cloud/cloud_server.py, TLS with client certificates on loopback):
//  - a login round trip and robot list requests of 100 and 10,000 robots, as
//    the client makes them;
//  - the websocket's send path and echo round trip for 100-byte and 1 MiB
//    messages, side by side with a plain Beast client on the same server, so
//    the ratio shows what WebsocketTransport adds (its I/O thread hand-off and
//    queues) over a bare synchronous Beast stream; the 100-byte queued send
//    also as interleaved pairs with the ratio per pair, once against the
//    fake cloud and once against a sink in this process written with Beast
//    (so a pause of the Python server cannot land on one side of a pair);
//    the same pairs for 100-byte sends that wait for the wire and for 1 MiB
//    echoes.
// The server is Python: absolute rates mostly measure it; compare the pairs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fixtures/cloud/cloud_fixture.h"
#include "interleaved_pairs.h"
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

// The users and actions of every fake cloud of the run, with `robots` robots.
nlohmann::json CloudScript(int robots) {
  return {{"users", {{{"email", "bench@example.test"}, {"password", "pw"}, {"user_id", "u-1"}}}},
          {"robot_count", robots},
          {"check_token", false},
          {"behaviour", {{std::to_string(kSinkAction), {"sink"}}, {std::to_string(kEchoAction), {"echo"}}}}};
}

// One server and one HOME for the whole run.
struct Environment {
  fs::path home;
  qox_test::CloudServer cloud;
  qox_test::CloudServer bigCloud;  // 10,000 robots, started by the first benchmark that asks

  Environment() {
    char tmpl[] = "/tmp/qox-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    home = tmpl;
    setenv("HOME", home.c_str(), 1);
    // No record: writing every message down would be the slowest part.
    if (!cloud.Start({.dir = home / "cloud", .script = CloudScript(100), .recordMessages = false}))
      throw std::runtime_error("the fake cloud did not start");
    qox_test::WriteCloudSettings(home, cloud);
  }
  ~Environment() {
    bigCloud.Stop();
    cloud.Stop();
    fs::remove_all(home);
  }

  // The port of a second fake cloud with 10,000 robots and the first one's
  // certificates, so the settings' TLS files fit both.
  uint16_t BigCloudPort() {
    if (bigCloud.port() == 0) {
      const fs::path dir = home / "big-cloud";
      fs::create_directories(dir);
      for (const char* file : {"ca.pem", "server.pem", "server.key", "client.pem", "client.key"})
        fs::copy_file(home / "cloud" / file, dir / file, fs::copy_options::overwrite_existing);
      if (!bigCloud.Start({.dir = dir, .script = CloudScript(10000), .recordMessages = false}))
        throw std::runtime_error("the 10,000-robot cloud did not start");
    }
    return static_cast<uint16_t>(bigCloud.port());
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

// A websocket server in this process with the fake cloud's TLS material: it
// drops every message but the echo action, which it sends back. One thread
// per connection; it lives for the process.
class BeastSink {
 public:
  BeastSink() : ctx_(ssl::context::tls_server) {
    const fs::path dir = Env().home / "cloud";
    ctx_.use_certificate_chain_file((dir / "server.pem").string());
    ctx_.use_private_key_file((dir / "server.key").string(), ssl::context::pem);
    ctx_.load_verify_file(Env().cloud.caFile().string());
    ctx_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    acceptor_.open(net::ip::tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] {
      for (;;) {
        net::ip::tcp::socket socket(ioc_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::thread([this, s = std::move(socket)]() mutable { Serve(std::move(s)); }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  void Serve(net::ip::tcp::socket socket) {
    try {
      socket.set_option(net::ip::tcp::no_delay(true));
      websocket::stream<beast::ssl_stream<net::ip::tcp::socket>> ws(std::move(socket), ctx_);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.accept();
      ws.binary(true);
      ws.read_message_max(64u << 20);
      beast::flat_buffer buffer;
      orvane_msgs::Message m;
      for (;;) {
        buffer.consume(buffer.size());
        ws.read(buffer);
        const auto bytes = buffer.cdata();
        if (m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && m.action() == kEchoAction)
          ws.write(bytes);
      }
    } catch (const std::exception&) {
      // the client went away
    }
  }

  net::io_context ioc_;
  ssl::context ctx_;
  net::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
};

uint16_t SinkPort() {
  static auto* sink = new BeastSink();  // its threads outlive every benchmark
  return sink->port();
}

// The port of the server a benchmark argument names: 0 the fake cloud, 1 the Beast sink.
uint16_t ServerPort(int64_t which) { return which == 0 ? static_cast<uint16_t>(Env().cloud.port()) : SinkPort(); }

std::unique_ptr<WebsocketTransport> OpenTransport(uint16_t port = 0) {
  auto ws = std::make_unique<WebsocketTransport>();
  if (port == 0) port = static_cast<uint16_t>(Env().cloud.port());
  if (ws->OpenChannel(port, "127.0.0.1") != nullptr)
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
  explicit PlainBeastClient(uint16_t serverPort = 0) : ctx_(Context()), ws_(ioc_, ctx_) {
    Environment& env = Env();
    net::ip::tcp::resolver resolver(ioc_);
    const std::string port = std::to_string(serverPort != 0 ? serverPort : env.cloud.port());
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

// A robot list request and its reply of 100 or 10,000 robots; items are robots.
void BM_RobotList(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  auto ws = OpenTransport(count == 100 ? 0 : Env().BigCloudPort());
  orvane_msgs::UserDetails user;
  orvane_msgs::GeoRangeStruct geo;
  for (auto _ : state) {
    auto [robots, err] = orvane_utils::GetRemoteRobots(*ws, user, geo);
    if (robots.size() != count) state.SkipWithError("a robot list of the wrong length");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_RobotList)->Arg(100)->Arg(10000)->UseRealTime();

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

// Messages per pair round of the send comparisons below.
constexpr int kSendRound = 2000;

// Milliseconds for one round of kSendRound + 1 messages from a plain client,
// the last on the wire when it ends; the server is drained by an echo after
// the clock.
std::optional<double> PlainRound(PlainBeastClient& client, const std::string& bytes, const std::string& echo) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (int i = 0; i <= kSendRound; ++i) client.Write(bytes);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  client.Write(echo);
  client.Read();
  return ms;
}

// The same for the library: kSendRound messages queued (or each sent with a
// wait), then one sent with a wait, so the round ends when all are on the wire.
std::optional<double> LibraryRound(WebsocketTransport& ws, const std::string& bytes, const std::string& echo,
                                   bool queued) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (int i = 0; i < kSendRound; ++i)
    if ((queued ? ws.QueueBytes(bytes) : ws.SendBytes(bytes)) != nullptr) return std::nullopt;
  if (ws.SendBytes(bytes) != nullptr) return std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  orvane_msgs::Message reply;
  if (ws.SendBytes(echo) != nullptr || ws.ReadMessageFor(reply, std::chrono::seconds(60)) != nullptr)
    return std::nullopt;
  return ms;
}

// Send rounds of the library (or a second plain client) against a plain
// client; ratio per pair: plain time over the other side's (1.0: as fast as
// the plain client).
void RunSendPairs(benchmark::State& state, const qox_bench::SideRun& project, const qox_bench::SideRun& plain,
                  qox_bench::PairRatio ratio = qox_bench::PairRatio::kSpeed) {
  qox_bench::RunInterleavedPairs(state, project, plain, "send failed", ratio, "ms");
  state.SetItemsProcessed(state.iterations() * 2 * (kSendRound + 1));
}

// Library rounds (queued, or each send waiting) against plain rounds on the
// server a benchmark argument names.
void RunLibraryVsPlain(benchmark::State& state, bool queued, qox_bench::PairRatio ratio) {
  const uint16_t port = ServerPort(state.range(0));
  auto ws = OpenTransport(port);
  PlainBeastClient client(port);
  const std::string bytes = Payload(100, kSinkAction);
  const std::string echo = Payload(1, kEchoAction);
  RunSendPairs(state, [&] { return LibraryRound(*ws, bytes, echo, queued); },
               [&] { return PlainRound(client, bytes, echo); }, ratio);
}

// 100-byte sends that await no reply, the library's queued form against a
// plain synchronous Beast client. A library round is kSendRound queued
// messages and one more sent with a wait, so it ends when all of them are on
// the wire. Argument: the server (0 the fake cloud, 1 the Beast sink).
void BM_Send100_QueuedVsPlainBeast(benchmark::State& state) {
  RunLibraryVsPlain(state, /*queued=*/true, qox_bench::PairRatio::kSpeed);
}
BENCHMARK(BM_Send100_QueuedVsPlainBeast)->Arg(0)->Arg(1)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// The control for the row above: the plain client against a second plain
// client on the same server, so the spread of identical sides shows how far
// the machine alone moves a pair's ratio.
void BM_Send100_PlainVsPlainBeast(benchmark::State& state) {
  const uint16_t port = ServerPort(state.range(0));
  PlainBeastClient first(port);
  PlainBeastClient second(port);
  const std::string bytes = Payload(100, kSinkAction);
  const std::string echo = Payload(1, kEchoAction);
  RunSendPairs(state, [&] { return PlainRound(first, bytes, echo); }, [&] { return PlainRound(second, bytes, echo); });
}
BENCHMARK(BM_Send100_PlainVsPlainBeast)->Arg(0)->Arg(1)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100-byte sends that each wait until the message is on the wire, against the
// plain client's synchronous writes: what the hand-off to the I/O thread and
// back costs. Ratio per pair: the library's round time over the plain one's
// (1.0: as fast). Argument: the server (0 the fake cloud, 1 the Beast sink).
void BM_Send100_BlockingVsPlainBeast(benchmark::State& state) {
  RunLibraryVsPlain(state, /*queued=*/false, qox_bench::PairRatio::kTime);
}
BENCHMARK(BM_Send100_BlockingVsPlainBeast)->Arg(0)->Arg(1)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// The control for the row above: the two thread hand-offs a waiting send makes
// and nothing else, a post to an I/O thread that answers a promise the caller
// waits on. Its time is the floor of a waiting send over the plain client's.
void BM_HandOffRoundTrip(benchmark::State& state) {
  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  for (auto _ : state) {
    std::promise<void> done;
    net::post(ioc, [&] { done.set_value(); });
    done.get_future().wait();
  }
  work.reset();
  io.join();
}
BENCHMARK(BM_HandOffRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 1 MiB echo round trips, library against plain client, in rounds of
// kEchoRound. Ratio per pair: the library's round time over the plain one's.
constexpr int kEchoRound = 10;

void BM_Echo1MiB_VsPlainBeast(benchmark::State& state) {
  const uint16_t port = ServerPort(state.range(0));
  auto ws = OpenTransport(port);
  PlainBeastClient client(port);
  const std::string bytes = Payload(1 << 20, kEchoAction);
  orvane_msgs::Message reply;
  using Clock = std::chrono::steady_clock;
  auto transportRound = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    for (int i = 0; i < kEchoRound; ++i) {
      if (ws->SendBytes(bytes) != nullptr || ws->ReadMessageFor(reply, std::chrono::seconds(60)) != nullptr)
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto plainRound = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    for (int i = 0; i < kEchoRound; ++i) {
      client.Write(bytes);
      client.Read();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  qox_bench::RunInterleavedPairs(state, transportRound, plainRound, "echo failed", qox_bench::PairRatio::kTime, "ms");
  state.SetItemsProcessed(state.iterations() * 2 * kEchoRound);
}
BENCHMARK(BM_Echo1MiB_VsPlainBeast)->Arg(0)->Arg(1)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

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
