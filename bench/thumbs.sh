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

# Thumbnails per second of one run of a command over all files; files is set by the caller.
rate_of() { # command...
    local start=$EPOCHREALTIME
    "$@"
    awk -v n="${#files[@]}" -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f\n", n / (e - s) }'
}

# The files split over `at_once` workers, each running the command over its share.
split_over() { # at_once command...
    local at_once=$1 worker i
    shift
    for ((worker = 0; worker < at_once; worker++)); do
        local share=()
        for ((i = worker; i < ${#files[@]}; i += at_once)); do share+=("${files[i]}"); done
        ((${#share[@]})) && "$@" "${share[@]}" &
    done
    wait
}

vips_over() { vipsthumbnail -s "$WIDTH" -o "$work/out/%s.jpg[Q=78]" "$@"; }
convert_each() {
    local f
    for f; do "$CONVERT" "$f" -thumbnail "${WIDTH}x$WIDTH" -quality 78 "$work/out/$(basename "$f").jpg"; done
}

vire_round() { # at_once: prints rate and peak KiB
    "$BENCH_BIN" run "$1" "$WIDTH" "${files[@]}"
}

# The best of ROUNDS: prints "rate [peak KiB]".
best_of() { # command...
    local round
    for ((round = 0; round < ROUNDS; round++)); do "$@"; done | sort -gr | head -1
}

measure_set() { # title, then the files
    local title=$1
    shift
    files=("$@")
    echo "$title"
    printf '  %-22s %16s %16s\n' "" "1 at a time" "4 at once"
    local at_once vire vips magick peak=()
    declare -A rates
    for at_once in 1 4; do
        vire=$(best_of vire_round "$at_once")
        rates[vire$at_once]=${vire% *}
        peak+=("$(awk -v k="${vire#* }" 'BEGIN { printf "%.0f MB", k / 1024 }')")
        rates[vips$at_once]=$(best_of rate_of split_over "$at_once" vips_over)
        rates[magick$at_once]=$(best_of rate_of split_over "$at_once" convert_each)
    done
    local outputs
    outputs=$(find "$work/out" -name '*.jpg' | wc -l)
    ((outputs == ${#files[@]} * 2)) || die "expected $((${#files[@]} * 2)) thumbnails, found $outputs"
    rm -f "$work/out"/*.jpg
    printf '  %-22s %14s/s %14s/s   (peak memory %s, %s)\n' "Vire makeThumb" \
        "${rates[vire1]}" "${rates[vire4]}" "${peak[0]}" "${peak[1]}"
    printf '  %-22s %14s/s %14s/s\n' "vipsthumbnail" "${rates[vips1]}" "${rates[vips4]}"
    printf '  %-22s %14s/s %14s/s\n' "convert -thumbnail" "${rates[magick1]}" "${rates[magick4]}"
    local other
    for other in vips magick; do
        awk -v name="$([[ $other == vips ]] && echo vipsthumbnail || echo convert)" \
            -v a="${rates[vire1]}" -v b="${rates[${other}1]}" \
            -v c="${rates[vire4]}" -v d="${rates[${other}4]}" \
            'BEGIN { printf "  Vire / %-15s %15.2fx %15.2fx\n", name, a / b, c / d }'
    done
}

measure_set "$JPEGS JPEGs of $JPEG_SIZE ($(stat -c %s "$work/pictures/photo-0.jpg") bytes each), w=$WIDTH" \
    "$work"/pictures/photo-*.jpg
((PNGS == 0)) ||
    measure_set "$PNGS PNGs of $PNG_SIZE ($(stat -c %s "$work/pictures/large-0.png") bytes each), w=$WIDTH" \
        "$work"/pictures/large-*.png
