# Set-up and helpers shared by the whole-process benchmarks, sourced after `here` (the bench
# folder) is set: the repository, the Release build folder, the scratch folder ($work, BENCH_WORK
# or a fresh temporary one), the rounds (RUNS, default 3), the core count and the tools needed.

root=$(cd "$here/.." && pwd)
runs=${RUNS:-3}
cores=$(nproc)
build="$root/build/bench-release"
work=${BENCH_WORK:-$(mktemp -d -t ovj2k-bench.XXXXXX)}
mkdir -p "$work"
bench_name=$(basename "$0" .sh)

for tool in opj_compress opj_decompress grk_decompress /usr/bin/time cc; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$bench_name: $tool is needed" >&2; exit 1; }
done

# The Release build of a target, unless BENCH_SKIP_BUILD=1.
release_build() {
    [ "${BENCH_SKIP_BUILD:-0}" = 1 ] && return 0
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVJ2K_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target "$1" >/dev/null
}

# Fails unless the program to time is there.
require_ours() { [ -x "$1" ] || { echo "$bench_name: $1 was not built" >&2; exit 1; }; }

# One timed run: appends "seconds peak_kbytes" to the file $1 (FAIL when the decoder fails).
timed() {
    out=$1; shift
    if /usr/bin/time -f "%e %M" -o "$work/one" "$@" >/dev/null 2>&1; then cat "$work/one" >>"$out"
    else echo "FAIL 0" >>"$out"; fi
}

# "median_seconds peak_kbytes" of a file of runs (peak: largest of the runs).
summary() {
    if grep -q FAIL "$1"; then echo "FAIL 0"; return; fi
    sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2 } END { printf "%.2f %d\n", t[int((NR + 1) / 2)], m }'
}

# Median over the rounds of our time divided by a peer's in the same round.
ratio() {
    if grep -q FAIL "$1" || grep -q FAIL "$2"; then echo "-"; return; fi
    paste -d' ' "$1" "$2" | awk '$3 > 0 { print $1 / $3 }' | sort -n |
        awk '{ r[NR] = $1 } END { if (NR) printf "%.2f", r[int((NR + 1) / 2)]; else print "-" }'
}

# The encodings both the decode and the encode benchmark cover: lossless 5/3 and 9/7 at ratio 20,
# untiled and with 1024x1024 tiles (BENCH_SETS: some of them). `set_options SET` prints the encoder
# options of one, the same for every encoder. BENCH_THREADS: the thread counts to time (default
# one and all cores).
bench_sets=${BENCH_SETS:-"lossless r20 lossless_t1024 r20_t1024"}
bench_threads=${BENCH_THREADS:-"1 $cores"}
set_options() {
    case $1 in
        lossless) echo "" ;;
        r20) echo "-I -r 20" ;;
        lossless_t1024) echo "-t 1024,1024" ;;
        r20_t1024) echo "-I -r 20 -t 1024,1024" ;;
    esac
}
