// Cost of one ring operation on one thread, with the items the library passes.
#include <benchmark/benchmark.h>

#include "orvane_diode/diode.h"

namespace {

using orvane_diode::MessageDiode;

void BM_SetThenTryNext(benchmark::State& state) {
  auto ring = orvane_diode::NewMessageDiode(10);
  auto item = std::make_shared<qox::message::OrvaneMessage>();
  for (auto _ : state) {
    ring->Set(item);
    auto got = ring->TryNext();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 2);  // two operations per round
}
BENCHMARK(BM_SetThenTryNext);

// Set into a full ring: every write overwrites the oldest item.
void BM_SetOverwriting(benchmark::State& state) {
  auto ring = orvane_diode::NewMessageDiode(10);
  auto item = std::make_shared<qox::message::OrvaneMessage>();
  for (int i = 0; i < 10; ++i) ring->Set(item);
  for (auto _ : state) ring->Set(item);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetOverwriting);

void BM_TryNextEmpty(benchmark::State& state) {
  auto ring = orvane_diode::NewMessageDiode(10);
  for (auto _ : state) {
    auto got = ring->TryNext();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryNextEmpty);

void BM_DataMessageSetThenTryNext(benchmark::State& state) {
  auto ring = orvane_diode::NewDataMessageDiode(10, nullptr, orvane_diode::kOneToOne);
  auto item = std::make_shared<qox::structs::DataMessage>();
  for (auto _ : state) {
    ring->Set(item);
    auto got = ring->TryNext();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DataMessageSetThenTryNext);

}  // namespace
