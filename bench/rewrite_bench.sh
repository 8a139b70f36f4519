#!/bin/sh
# Whole-process rewrites of a large lossless codestream without decoding (fewer resolutions,
# fewer layers, another progression order) against the full decode plus encode that gives the
# same codestream content, by our library, with opj_decompress + opj_compress for scale.
#
#   bench/rewrite_bench.sh
#
# Builds the library and j2k_convert in Release (build/bench-release) and bench/rewrite_j2k.c
# against it, makes the 4096x4096 RGB 8-bit image of the decode benchmark, encodes it with
# opj_compress losslessly in three layers (untiled and with 1024x1024 tiles, 6 resolutions) and
# times each request RUNS rounds: the rewrite, our decode plus lossless encode in one process
# (j2k_convert from codestream to codestream: the lossless target makes it a decode and encode),
# and opj_decompress then opj_compress (their times added, the larger peak). Each rewrite is
# decoded by opj_decompress and compared with the source decoded with the matching options.
# Environment: RUNS (default 3), BENCH_WORK (scratch folder), BENCH_SIZE (default 4096),
# BENCH_SKIP_BUILD=1 to reuse the build.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"
size=${BENCH_SIZE:-4096}

release_build ovj2k
release_build j2k_convert
[ "${BENCH_SKIP_BUILD:-0}" = 1 ] || cc -O2 -std=c99 -I"$root/include" -o "$build/rewrite_j2k" "$here/rewrite_j2k.c" \
    -L"$build" -lovj2k -Wl,-rpath,"$build"
ours="$build/rewrite_j2k"
convert="$build/examples/j2k_convert"
require_ours "$ours"
require_ours "$convert"

cc -O2 -o "$work/make_test_image" "$here/make_test_image.c" -lm
[ -f "$work/rgb8.ppm" ] || "$work/make_test_image" "$work/rgb8.ppm" "$size" "$size" 8
for s in untiled t1024; do
    opts="-n 6 -r 20,5,1"
    [ "$s" = t1024 ] && opts="$opts -t 1024,1024"
    # shellcheck disable=SC2086
    [ -f "$work/$s.j2k" ] || opj_compress -i "$work/rgb8.ppm" -o "$work/$s.j2k" $opts >/dev/null
done


# One row: codestream, request, rewrite arguments (reduce quality [order]), j2k_convert's
# decoding options, opj_decompress's options.
row() {
    s=$1; what=$2; rw=$3; conv=$4; peer=$5
    : >"$work/t_rw"; : >"$work/t_full"; : >"$work/t_opj"
    i=0
    while [ "$i" -lt "$runs" ]; do
        # shellcheck disable=SC2086
        timed "$work/t_rw" "$ours" "$work/$s.j2k" "$work/rw.j2k" 0 $rw
        # shellcheck disable=SC2086
        timed "$work/t_full" "$convert" $conv -n 5 "$work/$s.j2k" "$work/full.j2k"
        : >"$work/t_a"; : >"$work/t_b"
        # shellcheck disable=SC2086
        timed "$work/t_a" opj_decompress -i "$work/$s.j2k" -o "$work/opj.ppm" -threads 1 $peer
        timed "$work/t_b" opj_compress -i "$work/opj.ppm" -o "$work/opj.j2k" -n 5
        paste -d' ' "$work/t_a" "$work/t_b" | awk '{ if ($1 == "FAIL" || $3 == "FAIL") print "FAIL 0";
            else printf "%.2f %d\n", $1 + $3, ($2 > $4 ? $2 : $4) }' >>"$work/t_opj"
        i=$((i + 1))
    done
    # shellcheck disable=SC2086
    opj_decompress -i "$work/$s.j2k" -o "$work/want.ppm" $peer >/dev/null 2>&1
    opj_decompress -i "$work/rw.j2k" -o "$work/got.ppm" >/dev/null 2>&1
    if cmp -s "$work/want.ppm" "$work/got.ppm"; then same=yes; else same=no; fi
    set -- $(summary "$work/t_rw"); r_t=$1; r_m=$2
    set -- $(summary "$work/t_full"); f_t=$1; f_m=$2
    set -- $(summary "$work/t_opj"); p_t=$1; p_m=$2
    printf '%-8s %-12s %8s %8s %8s %9s %7d %7d %7d %10d %5s\n' "$s" "$what" "$r_t" "$f_t" "$p_t" \
        "$(ratio "$work/t_rw" "$work/t_full")" $((r_m / 1024)) $((f_m / 1024)) $((p_m / 1024)) \
        "$(stat -c %s "$work/rw.j2k")" "$same"
}

printf '%-8s %-12s %8s %8s %8s %9s %7s %7s %7s %10s %5s\n' input request rw_s full_s opj_s rw/full rw_MB \
    full_MB opj_MB rw_bytes =src
for s in untiled t1024; do
    row "$s" reduce_1 "1 1" "-reduce 1" "-r 1"
    row "$s" layers_2of3 "0 2" "-l 2" "-l 2"
    row "$s" order_rpcl "0 1 RPCL" "" ""
done
echo "(median of $runs rounds on one thread; rw = our rewrite, full = our decode and lossless encode in"
echo " one process, opj = opj_decompress then opj_compress, times added; MB = peak resident set;"
echo " =src: opj_decompress decodes the rewrite as the source with the matching options)"
