#!/bin/sh
# Installs what is needed, builds, and runs the main job: the driver program
# (qox_driver) against the loopback simulator (sim/), once against its local
# robot and once against its remote robot (cloud signalling and WebRTC),
# inside a private network namespace so nothing leaves this machine and the
# fixed ports (6000, 3423, 4560, 1567) never clash with the host's. Runs as
# root, like the installer.
#
# Each run starts the simulator with the robot under test listed first by the
# hub (the driver takes the first robot), runs the driver for about
# RUN_SECONDS, sends it SIGINT and reads the logs: rates and lags the driver
# measured, what the robot recorded, and for the remote robot whether the
# coded video reached the driver's view as the test pattern (QOX_VIEW_SNAPSHOT_DIR)
# and whether the tone reached the driver's speaker (a private PulseAudio
# whose null sink's monitor is the microphone: the robot hears its own tone
# back on "voice"). Exit status 0 only when both runs pass.
set -eu
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != "--in-netns" ]; then
  started=$(date +%s)
  ./scripts/install-deps.sh
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=OFF >/dev/null
  cmake --build build -j"$jobs" --target qox_driver qox_sim_robot qox_sim_remote_robot py_schema
  built=$(date +%s)
  set +e
  unshare --net "$root/scripts/main-job.sh" --in-netns
  status=$?
  set -e
  ended=$(date +%s)
  echo "main job: $((ended - started)) s in all, $((ended - built)) s after the build"
  exit $status
fi

# From here on: inside the namespace, where only loopback exists.
ip link set lo up
RUN_SECONDS=${RUN_SECONDS:-20}
PY=/usr/bin/python3
work=$(mktemp -d /tmp/qox-main-job.XXXXXX)
sim_pid=
driver_pid=
pulse_pid=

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
  stop_pid "$pulse_pid" 5
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sound: a private PulseAudio with a null sink; ALSA's "default" (the
# driver's back end) reaches it through libasound2-plugins.
export XDG_RUNTIME_DIR="$work/pulse"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
HOME="$XDG_RUNTIME_DIR" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=main_job_sink rate=48000 channels=2" -L module-always-sink \
  >"$work/pulse.log" 2>&1 &
pulse_pid=$!
i=0
until [ -S "$XDG_RUNTIME_DIR/pulse/native" ]; do
  if ! kill -0 "$pulse_pid" 2>/dev/null || [ $i -ge 100 ]; then
    echo "main job: PulseAudio did not start"; cat "$work/pulse.log"; exit 1
  fi
  sleep 0.1; i=$((i + 1))
done

# run_robot NAME FIRST MODALITY...: one driver run against the robot the hub
# lists first; leaves its logs in $work/NAME and the driver's status in $work/NAME/status.
run_robot() {
  name=$1 first=$2
  shift 2
  dir=$work/$name
  mkdir -p "$dir/views"
  mkdir -m 0700 "$dir/home"
  $PY -B "$root/sim/qox_sim.py" --build-dir "$root/build" --home "$dir/home" --first "$first" >"$dir/sim.log" 2>&1 &
  sim_pid=$!
  i=0
  until grep -q '^READY' "$dir/sim.log" 2>/dev/null; do
    if ! kill -0 "$sim_pid" 2>/dev/null || [ $i -ge 300 ]; then
      echo "main job: the simulator did not start"; cat "$dir/sim.log"; exit 1
    fi
    sleep 0.1; i=$((i + 1))
  done

  echo "== $name robot: qox_driver $* (about $RUN_SECONDS s)"
  HOME=$dir/home QT_QPA_PLATFORM=offscreen QOX_VIEW_SNAPSHOT_DIR=$dir/views "$root/build/src/capi/qox_driver" "$@" \
    </dev/null >"$dir/driver.log" 2>&1 &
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
  echo "$? $interrupted" >"$dir/status"
  set -e
  driver_pid=
  stop_pid "$sim_pid" 10
  sim_pid=
}

run_robot local local vision proprioception speech emotion
run_robot remote remote vision proprioception audition voice speech emotion

echo "== result"
set +e
$PY -B "$root/scripts/main_job_report.py" "$work/local" "$work/remote"
verdict=$?
set -e
# The whole logs when something failed, or when asked for.
if [ $verdict -ne 0 ] || [ "${MAIN_JOB_VERBOSE:-}" = 1 ]; then
  for name in local remote; do
    echo "== $name robot: driver log"; cat "$work/$name/driver.log"
    echo "== $name robot: simulator log"; cat "$work/$name/sim.log"
  done
fi
exit $verdict
