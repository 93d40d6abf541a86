// Call overhead of the ring exports and the cost of wrapping and serializing a
// large message, each beside a plain baseline.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "orvane_error/error.h"
#include "qox_client.h"
#include "qox_messages.pb.h"

namespace {

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void SetupClient() {
  static bool done = [] {
    const auto home = std::filesystem::temp_directory_path() / "qox-bench-home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    SetupGo(CMessage{0, nullptr});
    return true;
  }();
  (void)done;
}

// Refusal path: set up, not logged in. Memory must stay flat however long it runs.
void BM_SetModalityGoRefused(benchmark::State& state) {
  SetupClient();
  char payload[64] = {};
  const long before = maxRssKb();
  for (auto _ : state) {
    CMessage r = SetModalityGo("robot", "motor", 7, CMessage{sizeof payload, payload});
    benchmark::DoNotOptimize(r.data);
  }
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - before);
}
BENCHMARK(BM_SetModalityGoRefused)->Iterations(1'000'000);

void BM_GetModalityGoRefused(benchmark::State& state) {
  SetupClient();
  const long before = maxRssKb();
  for (auto _ : state) {
    CMessage r = GetModalityGo("robot", "vision", 0);
    benchmark::DoNotOptimize(r.data);
  }
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - before);
}
BENCHMARK(BM_GetModalityGoRefused)->Iterations(1'000'000);

constexpr size_t kPayload = 1 << 20;

// Baseline: one plain copy of the payload.
void BM_Memcpy1MB(benchmark::State& state) {
  std::string src(kPayload, 'x');
  std::string dst(kPayload, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPayload);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_Memcpy1MB);

// WrapError + serialize an OrvaneMessage with a 1 MB payload into a C block,
// as the exports do. Should cost about one memcpy of the payload.
void BM_WrapAndSerialize1MB(benchmark::State& state) {
  qox::message::OrvaneMessage m;
  m.set_data(std::string(kPayload, 'x'));
  m.set_action(11);
  auto* block = static_cast<uint8_t*>(std::malloc(kPayload + 256));
  for (auto _ : state) {
    *m.mutable_error() = *orvane_error::WrapError(28, orvane_error::WrapCustom(3, "send failed"));
    const size_t size = m.ByteSizeLong();
    m.SerializeWithCachedSizesToArray(block);
    benchmark::DoNotOptimize(block);
    benchmark::DoNotOptimize(size);
  }
  std::free(block);
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_WrapAndSerialize1MB);

}  // namespace

