#!/bin/sh
# Installs what is needed, builds, and runs the main job: the driver program
# (qox_driver) against the loopback simulator (sim/), inside a private network
# namespace so nothing leaves this machine and the fixed ports (6000, 3423,
# 4560, 1567) never clash with the host's. Runs as root, like the installer.
#
# The driver runs with "vision proprioception speech emotion" for about
# RUN_SECONDS, then gets SIGINT. Exit status 0 only when it ran as expected:
# it opened its modalities, ran and, on SIGINT, disconnected and closed the
# client (status 0).
set -eu
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != "--in-netns" ]; then
  ./scripts/install-deps.sh
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=OFF >/dev/null
  cmake --build build -j"$jobs" --target qox_driver qox_sim_robot py_schema
  exec unshare --net "$root/scripts/main-job.sh" --in-netns
fi

# From here on: inside the namespace, where only loopback exists.
ip link set lo up
RUN_SECONDS=${RUN_SECONDS:-20}
work=$(mktemp -d /tmp/qox-main-job.XXXXXX)
home=$work/home
mkdir -m 0700 "$home"
sim_log=$work/sim.log
driver_log=$work/driver.log
sim_pid=
driver_pid=

stop_pid() {  # pid, seconds to wait before SIGKILL
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt $(($2 * 10)) ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$driver_pid" 5
  stop_pid "$sim_pid" 10
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 -B "$root/sim/qox_sim.py" --build-dir "$root/build" --home "$home" >"$sim_log" 2>&1 &
sim_pid=$!
i=0
until grep -q '^READY' "$sim_log" 2>/dev/null; do
  if ! kill -0 "$sim_pid" 2>/dev/null || [ $i -ge 300 ]; then
    echo "main job: the simulator did not start"; cat "$sim_log"; exit 1
  fi
  sleep 0.1; i=$((i + 1))
done

echo "== driver: qox_driver vision proprioception speech emotion (about $RUN_SECONDS s)"
HOME=$home QT_QPA_PLATFORM=offscreen "$root/build/src/capi/qox_driver" vision proprioception speech emotion \
  </dev/null >"$driver_log" 2>&1 &
driver_pid=$!
i=0
while kill -0 "$driver_pid" 2>/dev/null && [ $i -lt $((RUN_SECONDS * 10)) ]; do sleep 0.1; i=$((i + 1)); done
interrupted=no
if kill -0 "$driver_pid" 2>/dev/null; then
  kill -INT "$driver_pid"
  interrupted=yes
  # Disconnect and close take a moment; give up on it after 30 s.
  i=0
  while kill -0 "$driver_pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  if kill -0 "$driver_pid" 2>/dev/null; then
    echo "main job: the driver did not end within 30 s of SIGINT"
    kill -KILL "$driver_pid" 2>/dev/null || true
  fi
fi
set +e
wait "$driver_pid"
status=$?
set -e
driver_pid=
stop_pid "$sim_pid" 10
sim_pid=

cat "$driver_log"
echo "== simulator"
cat "$sim_log"
echo "== result"
has() { grep -q -- "$1" "$driver_log"; }
if [ "$interrupted" = yes ] && [ $status -eq 0 ] && has "Running with the following modalities: \[vision proprioception speech emotion\]" \
   && has "vision Modality opened" && has "proprioception Modality opened" && has "Received SIGINT" \
   && grep -q 'received on "speech"' "$sim_log" && grep -q 'streaming "vision"' "$sim_log"; then
  echo "main job: the driver ran against the simulated robot, and on SIGINT disconnected and closed (status 0)"
  exit 0
fi
echo "main job: the driver did not run as expected (status $status, interrupted: $interrupted)"
exit 1
