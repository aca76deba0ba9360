#!/usr/bin/env bash
# Thumbnails per second at w=320 over a folder of camera-sized JPEGs and a few large PNGs: Vire's
# makeThumb path against vipsthumbnail and ImageMagick's convert -thumbnail on the same files,
# one at a time and four at once, and Vire's peak memory.
#
#   bash bench/thumbs.sh
#
# Environment: BENCH_BIN (default build/vire_thumb_bench), JPEGS (50), JPEG_SIZE (6000x4000),
# PNGS (3), PNG_SIZE (6000x4000), WIDTH (320), ROUNDS (1; the best round counts).
set -euo pipefail
source "$(dirname "$0")/common.sh"

BENCH_BIN=${BENCH_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/vire_thumb_bench}
JPEGS=${JPEGS:-50} JPEG_SIZE=${JPEG_SIZE:-6000x4000}
PNGS=${PNGS:-3} PNG_SIZE=${PNG_SIZE:-6000x4000}
WIDTH=${WIDTH:-320} ROUNDS=${ROUNDS:-1}
# Debian's ImageMagick, by its full path: another convert may come first in PATH.
CONVERT=/usr/bin/convert

[[ -x $BENCH_BIN ]] || die "no bench program at $BENCH_BIN (run 'make build' or set BENCH_BIN)"
missing=()
command -v vipsthumbnail >/dev/null || missing+=(libvips-tools)
[[ -x $CONVERT ]] || missing+=(imagemagick)
if ((${#missing[@]})); then
    [[ $EUID -eq 0 ]] || die "run as root to install ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" ||
        { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

make_work_dir
mkdir "$work/pictures" "$work/out"
"$BENCH_BIN" make "$work/pictures" "$JPEGS" "${JPEG_SIZE%x*}" "${JPEG_SIZE#*x}" \
    "$PNGS" "${PNG_SIZE%x*}" "${PNG_SIZE#*x}"

# Every tool runs single-threaded inside; "at once" is that many workers side by side.
export VIPS_CONCURRENCY=1 OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1

# CPU seconds (user + system) of the finished children, from a file `times` wrote. `times` itself
# must run in the measuring shell: a subshell is a fresh process without children.
children_cpu() { # file
    awk 'function s(t, p) { split(t, p, /[ms]/); return p[1] * 60 + p[2] }
         NR == 2 { print s($1) + s($2) }' "$1"
}

# One run of a command over all files (in the array files): prints thumbnails per second and CPU
# milliseconds per thumbnail, then what the command printed (Vire's peak and idle memory).
measure() { # command...
    local start said end
    times >"$work/times.before"
    start=$EPOCHREALTIME
    said=$("$@")
    end=$EPOCHREALTIME
    times >"$work/times.after"
    awk -v n="${#files[@]}" -v s="$start" -v e="$end" -v said="$said" \
        -v c0="$(children_cpu "$work/times.before")" -v c1="$(children_cpu "$work/times.after")" \
        'BEGIN { printf "%.2f %.0f %s\n", n / (e - s), (c1 - c0) * 1000 / n, said }'
}

# The files dealt out to `at_once` workers, each running the command over its share.
split_over() { # at_once command...
    local at_once=$1 worker i
    shift
    for ((worker = 0; worker < at_once; worker++)); do
        local share=()
        for ((i = worker; i < ${#files[@]}; i += at_once)); do share+=("${files[i]}"); done
        if ((${#share[@]})); then "$@" "${share[@]}" & fi
    done
    wait
}

vips_over() { vipsthumbnail -s "$WIDTH" -o "$work/out/%s.jpg[Q=78]" "$@"; }
convert_each() {
    local f
    for f; do "$CONVERT" "$f" -thumbnail "${WIDTH}x$WIDTH" -quality 78 "$work/out/$(basename "$f").jpg"; done
}
# Vire's own workers take the files in turn, as the thumbnail cache's slots would.
vire_run() { "$BENCH_BIN" run "$1" "$WIDTH" "${files[@]}"; }

# The fastest of ROUNDS runs.
best_of() { # command...
    local round
    for ((round = 0; round < ROUNDS; round++)); do measure "$@"; done | sort -gr | head -1
}

measure_set() { # name title, then the files
    local name=$1 title=$2 at_once tool outputs
    shift 2
    files=("$@")
    declare -A result
    for at_once in 1 4; do
        result[vire$at_once]=$(best_of vire_run "$at_once")
        result[vips$at_once]=$(best_of split_over "$at_once" vips_over)
        result[magick$at_once]=$(best_of split_over "$at_once" convert_each)
    done
    outputs=$(find "$work/out" -name '*.jpg' | wc -l)
    ((outputs == ${#files[@]} * 2)) || die "expected $((${#files[@]} * 2)) thumbnails, found $outputs"
    rm -f "$work/out"/*.jpg

    echo "$title"
    printf '  %-28s %22s %22s\n' "" "1 at a time" "4 at once" "" "per s  CPU ms each" \
        "per s  CPU ms each"
    for tool in vire vips magick; do
        awk -v name="$(tool_name "$tool")" -v a="${result[${tool}1]}" -v b="${result[${tool}4]}" \
            'BEGIN { split(a, x, " "); split(b, y, " ")
                     printf "  %-28s %10.2f %11.0f %10.2f %11.0f\n", name, x[1], x[2], y[1], y[2] }'
    done
    for tool in vips magick; do
        awk -v name="Vire / $(tool_name "$tool")" -v a="${result[vire1]}" -v b="${result[${tool}1]}" \
            -v c="${result[vire4]}" -v d="${result[${tool}4]}" \
            'BEGIN { split(a, p, " "); split(b, q, " "); split(c, r, " "); split(d, s, " ")
                     printf "  %-28s %9.2fx %11s %9.2fx\n", name, p[1] / q[1], "", r[1] / s[1] }'
    done
    awk -v a="${result[vire1]}" -v b="${result[vire4]}" 'BEGIN { split(a, x, " "); split(b, y, " ")
        printf "  Vire peak memory: %.0f MB one at a time, %.0f MB four at once; above idle (%.0f MB): %.0f and %.0f MB\n",
            x[3] / 1024, y[3] / 1024, x[4] / 1024, (x[3] - x[4]) / 1024, (y[3] - y[4]) / 1024 }'
    summary "${result[vire4]%% *}" "${result[vips4]%% *}" thumbs/s "thumbs-$name"
    awk -v a="${result[vire4]}" -v name="thumbs-$name-memory" 'BEGIN { split(a, x, " ")
        printf "RESULT %s vire=%.1f unit=MB\n", name, (x[3] - x[4]) / 1024 }'
}

tool_name() {
    case $1 in
    vire) echo "Vire makeThumb" ;;
    vips) echo "vipsthumbnail" ;;
    magick) echo "convert -thumbnail" ;;
    esac
}

measure_set jpeg "$JPEGS JPEGs of $JPEG_SIZE ($(stat -c %s "$work/pictures/photo-0.jpg") bytes each), w=$WIDTH" \
    "$work"/pictures/photo-*.jpg
((PNGS == 0)) ||
    measure_set png "$PNGS PNGs of $PNG_SIZE ($(stat -c %s "$work/pictures/large-0.png") bytes each), w=$WIDTH" \
        "$work"/pictures/large-*.png
