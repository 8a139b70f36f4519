#!/usr/bin/env bash
# Builds the codestream-parser fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs it over a seed corpus of the
# test codestreams for a bounded time.
#
#   bash tools/fuzz.sh          # 60 seconds
#   bash tools/fuzz.sh 3600     # an hour; any number of seconds
#
# A crash, leak or timeout leaves its input in build/fuzz/ (crash-*, leak-*,
# timeout-*); copy it into tests/data/regress/ and the unit tests feed it to the
# parser from then on. The grown corpus is kept in build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVJ2K_FUZZ=ON >/dev/null
cmake --build build/fuzz --target parse_fuzz -j "$(nproc)"
corpus=build/fuzz/corpus
mkdir -p "$corpus"
for f in tests/data/parser/*.j2k tests/data/regress/*; do
  [ -f "$f" ] && cp -f "$f" "$corpus/"
done
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./build/fuzz/tests/fuzz/parse_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=build/fuzz/ -print_final_stats=1 "$corpus"
