#!/bin/sh
# Installs what is needed, builds, and runs every test: the normal tree (with
# the benchmarks built and the installed-tree host test), then
# AddressSanitizer + UndefinedBehaviorSanitizer (built with clang, with the
# fuzz targets, each run briefly over its corpus), then ThreadSanitizer for the
# tests labelled "concurrency".
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== normal build"
# The benchmarks are built so that they cannot rot, but not run: their figures
# mean nothing on a shared CI machine. The normal tree's tests include
# install_host_test: an install into a scratch prefix and C hosts built against
# it with pkg-config and with find_package(qoxclient).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_TESTS=ON -DQOX_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
ctest --no-tests=error --test-dir build --output-on-failure -j"$jobs" --timeout 300

# The general suppression files below hold for every test; CMake gives the
# WebRTC tests (GStreamer) tests/sanitizers/*-rtc.supp in their place.
# The sanitizer tree is built with clang, which also builds the fuzz targets.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang 14)"
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14' build-asan/CMakeCache.txt; then
  rm -rf build-asan  # a tree configured with another compiler cannot be switched in place
fi
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQOX_SANITIZE=address -DQOX_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQOX_BUILD_FUZZ=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/sanitizers/lsan.supp" \
  ctest --no-tests=error --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

# Each fuzz target over its committed corpus for a fixed time, all at once.
# New inputs go to a scratch folder (the first one named), never into the
# committed corpus; a crash leaves its input in build-asan/fuzz/. A target's
# own flags are in fuzz/<target>.options. The library's log lines go nowhere
# (-close_fd_mask=3); libFuzzer and the sanitizers still report.
echo "== fuzz targets (${QOX_FUZZ_SECONDS:-20} s each)"
fuzz_failed=
fuzz_pids=
for corpus in fuzz/corpus/*/; do
  t=$(basename "$corpus")
  rm -rf "build-asan/fuzz/$t.work" && mkdir -p "build-asan/fuzz/$t.work"
  opts=$(cat "fuzz/$t.options" 2>/dev/null || true)
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/sanitizers/lsan.supp" \
    "build-asan/fuzz/$t" -max_total_time="${QOX_FUZZ_SECONDS:-20}" -timeout=30 -rss_limit_mb=2560 \
      -print_final_stats=1 -close_fd_mask=3 $opts -artifact_prefix="build-asan/fuzz/$t-" \
      "build-asan/fuzz/$t.work" "$corpus" >"build-asan/fuzz/$t.log" 2>&1 &
  fuzz_pids="$fuzz_pids $!:$t"
done
for entry in $fuzz_pids; do
  if wait "${entry%%:*}"; then
    echo "fuzz ${entry#*:}: $(grep -E '^stat::number_of_executed_units' "build-asan/fuzz/${entry#*:}.log" | sed 's/.*: *//') runs"
  else
    echo "fuzz ${entry#*:} FAILED:"; tail -n 60 "build-asan/fuzz/${entry#*:}.log"; fuzz_failed=1
  fi
done
[ -z "$fuzz_failed" ]

echo "== ThreadSanitizer (concurrency tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQOX_SANITIZE=thread -DQOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target concurrency_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/sanitizers/tsan.supp" \
  ctest --no-tests=error --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency --timeout 600
echo "== all tests passed"
