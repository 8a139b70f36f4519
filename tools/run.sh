#!/usr/bin/env bash
# Builds the libraries and the example program, then a round trip on the sample kept in the
# repository: the sample codestream is decoded to an image, that image encoded losslessly to a
# new codestream, the new codestream decoded again and the two images compared byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target j2k_convert
convert=./build/release/examples/j2k_convert
$convert examples/data/sample_rgb.j2k build/sample_rgb.ppm
$convert build/sample_rgb.ppm build/sample_rgb_roundtrip.j2k
$convert build/sample_rgb_roundtrip.j2k build/sample_rgb_roundtrip.ppm
if cmp -s build/sample_rgb.ppm build/sample_rgb_roundtrip.ppm; then
  echo "round trip: examples/data/sample_rgb.j2k -> build/sample_rgb.ppm ($(head -c 20 build/sample_rgb.ppm | sed -n 2p))" \
       "-> build/sample_rgb_roundtrip.j2k ($(wc -c < build/sample_rgb_roundtrip.j2k) bytes) -> build/sample_rgb_roundtrip.ppm: identical"
else
  echo "round trip: build/sample_rgb_roundtrip.ppm differs from build/sample_rgb.ppm" >&2
  exit 1
fi
