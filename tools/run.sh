#!/usr/bin/env bash
# Builds the libraries and the example program, and decodes the sample codestream kept
# in the repository to a PPM image (build/sample_rgb.ppm).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target j2k_convert
./build/release/examples/j2k_convert examples/data/sample_rgb.j2k build/sample_rgb.ppm
echo "decoded examples/data/sample_rgb.j2k to build/sample_rgb.ppm ($(head -c 20 build/sample_rgb.ppm | sed -n 2p))"
