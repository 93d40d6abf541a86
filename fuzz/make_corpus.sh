#!/bin/sh
# Remakes the seed corpora under fuzz/corpus from real encodings.
# Usage: fuzz/make_corpus.sh <build folder with QOX_BUILD_FUZZ=ON>
set -eu
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A small self-signed EC certificate and its key for the TLS seeds.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj /CN=fuzz.test -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
cmake --build "$build" --target qox_fuzz_seeds
"$build/fuzz/qox_fuzz_seeds" "$here/corpus" "$tmp/cert.pem" "$tmp/key.pem"
