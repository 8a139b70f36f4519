#!/bin/sh
# Whole-process region decodes (and the whole image at 1/8 size and whole, for scale) of large
# single-tile codestreams by our library against opj_decompress and grk_decompress.
#
#   bench/region_bench.sh
#
# Builds the library in Release (build/bench-release) and bench/region_decode.c against it,
# makes an 8192 x 8192 RGB and a BIG x BIG grey image (BIG = 16384 unless BENCH_BIG says
# otherwise), encodes them with opj_compress (lossless, PLT, RPCL, one precinct per resolution;
# the RGB image also with -c [64,64], which opj_compress halves at every lower resolution, and as
# 9/7 at ratio 20) and times every decoder on a 512 x 512 window at the centre, one thread and all
# cores.
# Environment: RUNS (default 3), BENCH_WORK (scratch folder, default a fresh temporary one),
# BENCH_BIG, BENCH_SKIP_BUILD=1 to reuse the build, OURS (another build's region_decode).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"
big=${BENCH_BIG:-16384}

release_build ovj2k
[ "${BENCH_SKIP_BUILD:-0}" = 1 ] || cc -O2 -std=c99 -I"$root/include" -o "$build/region_decode" "$here/region_decode.c" \
    -L"$build" -lovj2k -Wl,-rpath,"$build"
ours=${OURS:-"$build/region_decode"}
require_ours "$ours"

cc -O2 -o "$work/make_test_image" "$here/make_test_image.c" -lm
[ -f "$work/rgb8k.ppm" ] || "$work/make_test_image" "$work/rgb8k.ppm" 8192 8192 8
[ -f "$work/grey$big.pgm" ] || "$work/make_test_image" "$work/grey$big.pgm" "$big" "$big" 8

# name:source:opj_compress options ('+' in the options stands for a space)
streams="rgb8k:rgb8k.ppm:-PLT+-p+RPCL rgb8k_p64:rgb8k.ppm:-PLT+-p+RPCL+-c+[64,64] \
rgb8k_97:rgb8k.ppm:-I+-r+20+-PLT+-p+RPCL grey$big:grey$big.pgm:-PLT+-p+RPCL"
for entry in $streams; do
    name=${entry%%:*}; rest=${entry#*:}; src=${rest%%:*}; opts=$(echo "${rest#*:}" | tr + ' ')
    # shellcheck disable=SC2086
    [ -f "$work/$name.j2k" ] || opj_compress -i "$work/$src" -o "$work/$name.j2k" $opts >/dev/null
done

# md5 of the last $2 bytes of a file: a PNM file's samples without its header, which differs
# between the decoders.
tail_md5() { tail -c "$2" "$1" | md5sum | cut -d' ' -f1; }

# One row: codestream, request name, output extension, our arguments after the thread count,
# the peers' arguments.
row() {
    s=$1; what=$2; ext=$3; our_args=$4; peer_args=$5
    for thr in $bench_threads; do
        if [ "$thr" = 1 ]; then ot=0; else ot=$thr; fi
        : >"$work/t_ours"; : >"$work/t_opj"; : >"$work/t_grk"
        i=0
        while [ "$i" -lt "$runs" ]; do
            # shellcheck disable=SC2086
            timed "$work/t_ours" "$ours" "$work/$s.j2k" "$work/ours.$ext" "$ot" $our_args
            # shellcheck disable=SC2086
            timed "$work/t_opj" opj_decompress -i "$work/$s.j2k" -o "$work/opj.$ext" -threads "$thr" $peer_args
            # shellcheck disable=SC2086
            timed "$work/t_grk" grk_decompress -i "$work/$s.j2k" -o "$work/grk.$ext" -H "$thr" $peer_args
            i=$((i + 1))
        done
        n=$(($(stat -c %s "$work/ours.$ext") - $(head -n 3 "$work/ours.$ext" | wc -c)))
        sum=$(tail_md5 "$work/ours.$ext" "$n")
        echo "$sum $s $what $thr" >>"$work/region.md5"
        if [ "$sum" = "$(tail_md5 "$work/opj.$ext" "$n")" ]; then same=yes; else same=no; fi
        set -- $(summary "$work/t_ours"); o_t=$1; o_m=$2
        set -- $(summary "$work/t_opj"); p_t=$1; p_m=$2
        set -- $(summary "$work/t_grk"); g_t=$1; g_m=$2
        printf '%-12s %-14s %4s %8s %8s %8s %8s %8s %7d %7d %7d %5s\n' "$s" "$what" "$thr" "$o_t" "$p_t" "$g_t" \
            "$(ratio "$work/t_ours" "$work/t_opj")" "$(ratio "$work/t_ours" "$work/t_grk")" \
            $((o_m / 1024)) $((p_m / 1024)) $((g_m / 1024)) "$same"
    done
}

: >"$work/region.md5"
printf '%-12s %-14s %4s %8s %8s %8s %8s %8s %7s %7s %7s %5s\n' codestream request thr ours_s opj_s grk_s \
    ours/opj ours/grk ours_MB opj_MB grk_MB =opj
c=$((8192 / 2 - 256))
centre="$c $c $((c + 512)) $((c + 512))"
peer_centre="-d $c,$c,$((c + 512)),$((c + 512))"
row rgb8k region_512 ppm "0 $centre" "$peer_centre"
row rgb8k reduce_3 ppm "3" "-r 3"
row rgb8k whole ppm "0" ""
row rgb8k_p64 region_512 ppm "0 $centre" "$peer_centre"
row rgb8k_97 region_512 ppm "0 $centre" "$peer_centre"
c=$((big / 2 - 256))
row "grey$big" region_512 pgm "0 $c $c $((c + 512)) $((c + 512))" "-d $c,$c,$((c + 512)),$((c + 512))"
row "grey$big" region_512_r2 pgm "2 $c $c $((c + 512)) $((c + 512))" "-d $c,$c,$((c + 512)),$((c + 512)) -r 2"
echo "(median of $runs rounds; ratios: median of the per-round ratios; MB = peak resident set;"
echo " =opj: our samples equal opj_decompress's; our outputs' md5 in $work/region.md5)"
