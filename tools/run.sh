#!/usr/bin/env bash
# Builds the libraries and runs the example program over the interface.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target ovj2k_version
./build/release/examples/ovj2k_version
