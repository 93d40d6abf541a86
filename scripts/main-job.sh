#!/bin/sh
# Installs what is needed, builds, and runs the main job: a host program that
# loads the built library and drives its exports.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$jobs" --target qoxclient qox_host_demo
exec ./build/tests/fixtures/qox_host_demo ./build/src/capi/libqoxclient.so
