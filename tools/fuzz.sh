#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for a bounded time over a seed corpus of the test
# codestreams and JP2 files:
#
#   bash tools/fuzz.sh                 # 60 seconds for each target
#   bash tools/fuzz.sh 3600            # an hour each
#   bash tools/fuzz.sh 600 decode_fuzz # one target
#
# Targets: parse_fuzz (the codestream parser in every mode), decode_fuzz (the
# whole decode through the public interface; its first input byte picks the
# decoding controls), encode_fuzz (images and encoder options through the
# encoder; its first byte picks raw samples or an image file and a codestream or JP2 file) and rewrite_fuzz (the
# rewrite without decoding; its first two bytes pick the controls and options). A crash, leak or
# timeout leaves its input in build/fuzz/ (crash-*, leak-*, timeout-*); copy it into
# tests/data/regress/ (parse_fuzz), tests/data/regress_decode/ (decode_fuzz) or
# tests/data/regress_encode/ (encode_fuzz) or tests/data/regress_rewrite/ (rewrite_fuzz) and the
# unit tests replay it from then on.
# The grown corpora are kept in build/fuzz/corpus-*.
# With FUZZ_RUNS=N set, each target instead runs N inputs from a fixed seed (the
# test command does this, so its run is repeatable).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
targets="${2:-parse_fuzz decode_fuzz encode_fuzz rewrite_fuzz}"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVJ2K_FUZZ=ON >/dev/null
# shellcheck disable=SC2086
cmake --build build/fuzz --target $targets -j "$(nproc)"
for t in $targets; do
  corpus=build/fuzz/corpus-$t
  mkdir -p "$corpus"
  for f in tests/data/parser/*.j2k tests/data/j2k/*.j2k tests/data/jp2/*.jp2 tests/data/regress/*; do
    [ -f "$f" ] || continue
    if [ "$t" = encode_fuzz ]; then
      continue
    elif [ "$t" = decode_fuzz ]; then
      # Strict and tolerant decoding of each seed.
      { printf '\000'; cat "$f"; } > "$corpus/strict-$(basename "$f")"
      { printf '\001'; cat "$f"; } > "$corpus/tolerant-$(basename "$f")"
    elif [ "$t" = rewrite_fuzz ]; then
      # A strict rewrite as the input stands, and a tolerant one reduced to another order.
      { printf '\000\000'; cat "$f"; } > "$corpus/plain-$(basename "$f")"
      { printf '\045\334'; cat "$f"; } > "$corpus/reduced-$(basename "$f")"
    else
      cp -f "$f" "$corpus/"
    fi
  done
  if [ "$t" = decode_fuzz ]; then
    for f in tests/data/regress_decode/*; do
      [ -f "$f" ] && [ "$(basename "$f")" != README ] && cp -f "$f" "$corpus/"
    done
  fi
  if [ "$t" = rewrite_fuzz ]; then
    for f in tests/data/regress_rewrite/*; do
      [ -f "$f" ] && [ "$(basename "$f")" != README ] && cp -f "$f" "$corpus/"
    done
  fi
  if [ "$t" = encode_fuzz ]; then
    # The sample images as files (to a codestream and to a JP2 file) and as raw samples: the
    # mode byte, then 16 option bytes in full, so that a file starts where the target reads it.
    opts='\045\013\003\020\000\000\000\000\000\000\000\000\000\000\000\000'
    for f in tests/data/j2k/*.pgm tests/data/j2k/*.ppm; do
      { printf "\\001$opts"; cat "$f"; } > "$corpus/file-$(basename "$f")"
      { printf "\\005$opts"; cat "$f"; } > "$corpus/jp2-$(basename "$f")"
      { printf "\\000$opts"; cat "$f"; } > "$corpus/raw-$(basename "$f")"
    done
    for f in tests/data/regress_encode/*; do
      [ -f "$f" ] && [ "$(basename "$f")" != README ] && cp -f "$f" "$corpus/"
    done
  fi
  if [ -n "${FUZZ_RUNS:-}" ]; then
    limit=(-runs="$FUZZ_RUNS" -seed=1)
  else
    limit=(-max_total_time="$seconds")
  fi
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "./build/fuzz/tests/fuzz/$t" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/ -print_final_stats=1 "$corpus"
done
