#!/usr/bin/env bash
# Builds and runs every test: once optimised, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVJ2K_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# A short, repeatable fuzz run of the parser, the whole decode, the rewrite and the encode
# (clang, libFuzzer); an encode costs far more per input than the others.
FUZZ_RUNS=4000 bash tools/fuzz.sh 60 "parse_fuzz decode_fuzz rewrite_fuzz"
FUZZ_RUNS=400 bash tools/fuzz.sh 60 encode_fuzz
