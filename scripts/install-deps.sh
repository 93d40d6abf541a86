#!/bin/sh
# Installs every Debian 12 package the project needs to build, test and run.
# Idempotent: apt-get skips what is already there.
#
# The sanitizer runs need a symbolizer (llvm-symbolizer, from llvm) besides the
# compilers: without one the frames of stripped system libraries stay unnamed
# in leak and race reports. clang-14 with its runtime (libclang-rt-14-dev)
# builds the sanitizer and fuzzing trees. gdb checks that the installed debug
# info is found by build id.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
PACKAGES="
  build-essential g++ binutils gdb cmake pkg-config git ca-certificates openssl
  libprotobuf-dev libprotoc-dev protobuf-compiler
  libssl-dev libboost-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libfmt-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-nice
  libavcodec-dev libavutil-dev libswscale-dev
  libopencv-dev libopencv-contrib-dev
  librtaudio-dev pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-protobuf python3-websockets python3-aiortc python3-aiosmtpd python3-cryptography
  iproute2 procps util-linux
  llvm llvm-14 clang-14 libclang-rt-14-dev
"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
