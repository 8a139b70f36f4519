#!/bin/sh
# Whole-process encode times, peak memory, sizes and quality of our example program against
# opj_compress and grk_compress.
#
#   bench/encode_bench.sh [EXTRA_IMAGE ...]
#
# Builds the example in Release (build/bench-release) and makes the test images: when the
# python3-skimage package can be fetched (apt-get download, unpacked into the scratch folder,
# nothing installed), a 4096x4096 mosaic of its photographs at their native resolution (the image
# the encoder's targets are read on) and one photograph scaled to that size; and the 4096x4096 RGB
# 8-bit test image of the decode benchmark. Every encoder encodes every image lossless (5/3) and at
# ratio 20 (9/7), untiled and with 1024x1024 tiles, on one thread and on all cores; the encoders
# take turns, RUNS rounds. Each codestream is decoded by opj_decompress and compared with the
# image: "exact" or the PSNR in dB. Extra images (binary PPM or PGM) are encoded beside the
# generated ones.
# Environment: RUNS (default 3), BENCH_WORK (scratch folder, default a fresh temporary one),
# BENCH_SIZE (side of the generated images, default 4096), BENCH_SKIP_BUILD=1 to reuse the build,
# BENCH_SETS, BENCH_THREADS (see bench_common.sh), BENCH_PHOTO=0 to leave the photographs out,
# BENCH_ONLY (base names of the images to time, e.g. "mosaic8"), OURS (another build's j2k_convert
# to time instead).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_common.sh"
size=${BENCH_SIZE:-4096}
command -v grk_compress >/dev/null 2>&1 || { echo "$bench_name: grk_compress is needed" >&2; exit 1; }

release_build j2k_convert
ours=${OURS:-"$build/examples/j2k_convert"}
require_ours "$ours"

cc -O2 -o "$work/make_test_image" "$here/make_test_image.c" -lm
cc -O2 -o "$work/pnm_psnr" "$here/pnm_psnr.c" -lm
[ -f "$work/rgb8.ppm" ] || "$work/make_test_image" "$work/rgb8.ppm" "$size" "$size" 8
images="$work/rgb8.ppm"

# The photographs of python3-skimage (fetched with apt-get download, unpacked, nothing installed).
if [ "${BENCH_PHOTO:-1}" != 0 ] && [ ! -d "$work/skimage" ] && command -v convert >/dev/null 2>&1; then
    (cd "$work" && apt-get download python3-skimage >/dev/null 2>&1 &&
        dpkg -x python3-skimage_*.deb skimage) || echo "encode_bench: no python3-skimage, no photographs" >&2
fi
photos=$(dirname "$(find "$work/skimage" -name astronaut.png 2>/dev/null | head -n 1)")

# The mosaic, the image the encoder's targets are read on: 8 x 8 cells of the sample photographs
# at their native resolution (no scaling), each cell a window of one photograph mirrored at its
# edges, photograph and window chosen by the cell's index; the same bytes on every run.
make_mosaic() {
    mosaic=$1; cell=$((size / 8)); n=0; rows=""
    for r in 0 1 2 3 4 5 6 7; do
        cells=""
        for c in 0 1 2 3 4 5 6 7; do
            set -- $mosaic_photos; shift $((n % $#)); src="$photos/$1"
            convert "$src" -set option:distort:viewport "${cell}x${cell}+$((n * 131 % cell))+$((n * 71 % cell))" \
                -virtual-pixel mirror -filter point -distort SRT 0 +repage -depth 8 -type TrueColor \
                "$work/cell$n.ppm"
            cells="$cells $work/cell$n.ppm"; n=$((n + 1))
        done
        # shellcheck disable=SC2086
        convert $cells +append "$work/row$r.ppm"; rows="$rows $work/row$r.ppm"
    done
    # shellcheck disable=SC2086
    convert $rows -append -depth 8 -type TrueColor "$mosaic" && rm -f "$work"/cell*.ppm "$work"/row?.ppm
}
mosaic_photos="astronaut.png coffee.png chelsea.png rocket.jpg motorcycle_left.png camera.png
    retina.jpg hubble_deep_field.jpg ihc.png moon.png gravel.png motorcycle_right.png grass.png brick.png cell.png"
if [ "${BENCH_PHOTO:-1}" != 0 ] && [ -n "$photos" ] && [ "$photos" != . ]; then
    [ -f "$work/mosaic8.ppm" ] || make_mosaic "$work/mosaic8.ppm"
    # A photograph scaled to the size: smooth, so no encoder reaches the ratio-20 target on it.
    [ -f "$work/photo8.ppm" ] || convert "$photos/astronaut.png" -filter Lanczos -resize "${size}x${size}!" "$work/photo8.ppm"
fi
[ -f "$work/mosaic8.ppm" ] && images="$work/mosaic8.ppm $images"
[ -f "$work/photo8.ppm" ] && images="$images $work/photo8.ppm"
for extra in "$@"; do images="$images $extra"; done
# BENCH_ONLY: the base names of the images to time (all when empty).
if [ -n "${BENCH_ONLY:-}" ]; then
    kept=""
    for img in $images; do
        b=$(basename "$img"); case " $BENCH_ONLY " in *" ${b%.*} "*) kept="$kept $img" ;; esac
    done
    images=$kept
fi

# One timed run: appends "seconds peak_kbytes bytes md5" to the file $1 (FAIL when the encoder
# fails or writes nothing).
timed_encode() {
    out=$1; file=$2; shift 2
    rm -f "$file"
    if /usr/bin/time -f "%e %M" -o "$work/one" "$@" >/dev/null 2>&1 && [ -s "$file" ]; then
        echo "$(cat "$work/one") $(wc -c <"$file") $(md5sum <"$file" | cut -c1-32)" >>"$out"
    else
        echo "FAIL 0 0 -" >>"$out"
    fi
}

# "median_seconds peak_kbytes bytes" of a file of runs (peak: largest of the runs; bytes of the
# last run), with a * after the bytes when the rounds did not all write the same codestream.
summary_encode() {
    if grep -q FAIL "$1"; then echo "FAIL 0 -"; return; fi
    sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2; b = $3; if (NR > 1 && $4 != h) d = "*"; h = $4 }
        END { printf "%.2f %d %d%s\n", t[int((NR + 1) / 2)], m, b, d }'
}

# Median over the rounds of our time divided by a peer's in the same round.
ratio_encode() {
    if grep -q FAIL "$1" || grep -q FAIL "$2"; then echo "-"; return; fi
    paste -d' ' "$1" "$2" | awk '$5 > 0 { print $1 / $5 }' | sort -n |
        awk '{ r[NR] = $1 } END { if (NR) printf "%.2f", r[int((NR + 1) / 2)]; else print "-" }'
}

# The quality of a codestream: decoded by opj_decompress and compared with the image.
quality() {
    case $2 in *.pgm) dec="$work/dec.pgm" ;; *) dec="$work/dec.ppm" ;; esac
    rm -f "$dec"
    if [ -s "$1" ] && opj_decompress -i "$1" -o "$dec" >/dev/null 2>&1; then
        "$work/pnm_psnr" "$2" "$dec" 2>/dev/null || echo "-"
    else
        echo "FAIL"
    fi
}

: >"$work/ours.md5"
printf '%-22s %4s %7s %7s %7s %8s %8s %6s %6s %6s %9s %9s %9s %6s %6s %6s %6s\n' encode thr ours_s opj_s grk_s \
    ours/opj ours/grk ours_MB opj_MB grk_MB ours_B opj_B grk_B size% ours_dB opj_dB grk_dB
for img in $images; do
    base=$(basename "$img"); base=${base%.*}
    # Ratio targets are taken against the samples of 8-bit channels.
    raw_bytes=$(head -c 256 "$img" | sed 's/#.*//' | tr -s ' \t\r\n' '\n\n\n\n' | grep -av '^$' |
        awk 'NR == 1 { c = ($1 == "P6") ? 3 : 1 } NR == 2 { w = $1 } NR == 3 { print w * $1 * c; exit }')
    for set in $bench_sets; do
        opts=$(set_options "$set")
        for thr in $bench_threads; do
            : >"$work/t_ours"; : >"$work/t_opj"; : >"$work/t_grk"
            i=0
            while [ "$i" -lt "$runs" ]; do
                # shellcheck disable=SC2086
                timed_encode "$work/t_ours" "$work/ours.j2k" "$ours" -threads "$thr" $opts "$img" "$work/ours.j2k"
                # shellcheck disable=SC2086
                timed_encode "$work/t_opj" "$work/opj.j2k" opj_compress -i "$img" -o "$work/opj.j2k" -threads "$thr" $opts
                # shellcheck disable=SC2086
                timed_encode "$work/t_grk" "$work/grk.j2k" grk_compress -i "$img" -o "$work/grk.j2k" -H "$thr" $opts
                i=$((i + 1))
            done
            md5sum "$work/ours.j2k" 2>/dev/null | awk -v n="$base-$set" -v t="$thr" '{ print $1, n, t }' >>"$work/ours.md5"
            set -- $(summary_encode "$work/t_ours"); o_t=$1; o_m=$2; o_b=$3
            set -- $(summary_encode "$work/t_opj"); p_t=$1; p_m=$2; p_b=$3
            set -- $(summary_encode "$work/t_grk"); g_t=$1; g_m=$2; g_b=$3
            case $set in
                r20*) pct=$(echo "${o_b%\*} $raw_bytes" | awk '$1 > 0 { printf "%.1f", 100 * $1 * 20 / $2 }') ;;
                *) pct="-" ;;
            esac
            printf '%-22s %4s %7s %7s %7s %8s %8s %6d %6d %6d %9s %9s %9s %6s %6s %6s %6s\n' "$base-$set" "$thr" \
                "$o_t" "$p_t" "$g_t" "$(ratio_encode "$work/t_ours" "$work/t_opj")" "$(ratio_encode "$work/t_ours" "$work/t_grk")" \
                $((o_m / 1024)) $((p_m / 1024)) $((g_m / 1024)) "$o_b" "$p_b" "$g_b" "${pct:--}" \
                "$(quality "$work/ours.j2k" "$img")" "$(quality "$work/opj.j2k" "$img")" "$(quality "$work/grk.j2k" "$img")"
        done
    done
done
echo "(median of $runs rounds; ratios: median of the per-round time ratios; MB = peak resident set;"
echo " B = codestream bytes, * when the rounds wrote different codestreams; size% = ours against the"
echo " ratio-20 target; dB = PSNR of the opj_decompress decode, exact = lossless; our md5s in $work/ours.md5)"
