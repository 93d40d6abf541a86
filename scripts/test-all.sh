#!/bin/sh
# Installs what is needed, builds, and runs every test: the normal tree (with
# the benchmarks built and the installed-tree host test), then
# AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer for the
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
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
ctest --no-tests=error --test-dir build --output-on-failure -j"$jobs" --timeout 300

# The general suppression files below hold for every test; CMake gives the
# WebRTC tests (GStreamer) tests/sanitizers/*-rtc.supp in their place.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQOX_SANITIZE=address -DQOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/sanitizers/lsan.supp" \
  ctest --no-tests=error --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

echo "== ThreadSanitizer (concurrency tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQOX_SANITIZE=thread -DQOX_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target concurrency_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/sanitizers/tsan.supp" \
  ctest --no-tests=error --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency --timeout 600
echo "== all tests passed"
