#!/bin/sh
# Whole-process decode times of our example program against opj_decompress and grk_decompress.
#
#   bench/decode_bench.sh [EXTRA_IMAGE ...]
#
# Builds the example in Release (build/bench-release), makes the test images, encodes them with
# opj_compress and times every decoder on every codestream, 1 thread and all cores. Extra images
# (anything opj_compress reads: .ppm/.pgm/.png/.tif/.bmp) are benchmarked beside the generated ones.
# Environment: RUNS (default 3), BENCH_WORK (scratch folder, default a fresh one under /tmp),
# BENCH_SIZE (side of the generated images, default 4096), BENCH_SKIP_BUILD=1 to reuse the build,
# OURS (another build's j2k_convert to time instead, e.g. a saved copy from before a change).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"
size=${BENCH_SIZE:-4096}

release_build j2k_convert
ours=${OURS:-"$build/examples/j2k_convert"}
require_ours "$ours"

# Test images: made once per scratch folder; the generator is deterministic.
cc -O2 -o "$work/make_test_image" "$here/make_test_image.c" -lm
images=""
if [ ! -f "$work/rgb8.ppm" ]; then "$work/make_test_image" "$work/rgb8.ppm" "$size" "$size" 8; fi
if [ ! -f "$work/grey16.pgm" ]; then "$work/make_test_image" "$work/grey16.pgm" "$size" "$size" 16; fi
images="$work/rgb8.ppm $work/grey16.pgm"
for extra in "$@"; do images="$images $extra"; done

# Output type of an image's decodes: PPM or PGM as the image has three channels or one, except
# above 8 bits, where every decoder writes planar .raw (our PNM writer uses the text form there,
# which would time the writer rather than the decoder).
ext_of() {
    case $1 in
        *.ppm|*.pgm) maxval=$(head -c 64 "$1" | tr -s ' \n' '\n\n' | sed -n 4p) ;;
        *) maxval=255 ;;
    esac
    if [ "${maxval:-255}" -gt 255 ]; then echo raw
    else case $1 in *.pgm|*.pgx) echo pgm ;; *) echo ppm ;; esac
    fi
}

# Codestreams: lossless 5/3 and 9/7 at ratio 20, untiled and with 1024x1024 tiles.
streams=""
for img in $images; do
    base=$(basename "$img"); base=${base%.*}
    for set in $bench_sets; do
        out="$work/$base-$set.j2k"
        opts=$(set_options "$set")
        # shellcheck disable=SC2086
        [ -f "$out" ] || opj_compress -i "$img" -o "$out" $opts >/dev/null
        streams="$streams $out:$(ext_of "$img")"
    done
done


: >"$work/ours.md5"
printf '%-28s %4s %8s %8s %8s %8s %8s %7s %7s %7s\n' codestream thr ours_s opj_s grk_s ours/opj ours/grk ours_MB opj_MB grk_MB
for entry in $streams; do
    s=${entry%:*}
    ext=${entry##*:}
    name=$(basename "$s" .j2k)
    for thr in $bench_threads; do
        if [ "$thr" = 1 ]; then ot=0; else ot=$thr; fi
        # The three decoders take turns, round after round, so that a change in the machine's
        # load during the runs reaches all of them alike.
        : >"$work/t_ours"; : >"$work/t_opj"; : >"$work/t_grk"
        i=0
        while [ "$i" -lt "$runs" ]; do
            timed "$work/t_ours" "$ours" "$s" "$work/ours.$ext" "$ot"
            timed "$work/t_opj" opj_decompress -i "$s" -o "$work/opj.$ext" -threads "$thr"
            timed "$work/t_grk" grk_decompress -i "$s" -o "$work/grk.$ext" -H "$thr"
            i=$((i + 1))
        done
        md5sum "$work/ours.$ext" | awk -v n="$name" -v t="$thr" '{ print $1, n, t }' >>"$work/ours.md5"
        set -- $(summary "$work/t_ours"); o_t=$1; o_m=$2
        set -- $(summary "$work/t_opj"); p_t=$1; p_m=$2
        set -- $(summary "$work/t_grk"); g_t=$1; g_m=$2
        printf '%-28s %4s %8s %8s %8s %8s %8s %7d %7d %7d\n' "$name" "$thr" "$o_t" "$p_t" "$g_t" \
            "$(ratio "$work/t_ours" "$work/t_opj")" "$(ratio "$work/t_ours" "$work/t_grk")" \
            $((o_m / 1024)) $((p_m / 1024)) $((g_m / 1024))
    done
done
echo "(median of $runs rounds; ratios: median of the per-round ratios; MB = peak resident set; our outputs' md5 in $work/ours.md5)"
