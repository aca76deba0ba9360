#!/usr/bin/env bash
# Time and memory of one authenticated GET /api/ls of a folder holding 100,000 empty files, over
# TLS 1.3 on loopback.
#
#   bash bench/list.sh
#
# Environment: VIRE_BIN (default build/tests/vire_ui_harness), FILES (100000), REPS (7, timed requests after one
# untimed).
set -euo pipefail
source "$(dirname "$0")/common.sh"

FILES=${FILES:-100000} REPS=${REPS:-7}

BENCH_TOOLS=()
enter_private_network "$@"
make_work_dir

# ---- the folder: names of several shapes, so the sort has work to do ----
folder=$work/big
mkdir "$folder"
(cd "$folder" && seq "$FILES" | awk '{ printf "%s-%06d.%s\n", ($1 % 3 ? "Photo" : "note"), ($1 * 7919) % 1000003, ($1 % 2 ? "jpg" : "TXT") }' |
    xargs touch)
count=$(find "$folder" -mindepth 1 -maxdepth 1 | wc -l)
((count == FILES)) || die "made $count files instead of $FILES"

start_vire

url="https://127.0.0.1:$VIRE_PORT/api/ls?p=$(query_path "$folder")"
memory_before=$(peak_memory)

# One untimed request, which must list every file.
status=$(curl -sSk "${auth[@]}" -o "$work/reply" -w '%{http_code}' "$url")
[[ $status == 200 ]] || die "expected 200, got $status: $(head -c 200 "$work/reply")"
listed=$(grep -o '"n":' "$work/reply" | wc -l)
((listed == FILES)) || die "listed $listed entries instead of $FILES"

: >"$work/times"
for _ in $(seq "$REPS"); do
    vire_alive
    curl -sSk "${auth[@]}" -o /dev/null -w '%{time_total}\n' "$url" >>"$work/times"
done
vire_alive

echo "GET /api/ls of $FILES files: reply $(stat -c %s "$work/reply") bytes, $REPS timed requests"
awk '{ printf "%.1f ", $1 * 1000 } END { print "ms" }' "$work/times"
echo "median: $(awk '{ print $1 * 1000 }' "$work/times" | median) ms (TLS connection included)"
echo "Vire peak memory (VmHWM): $memory_before after start, $(peak_memory) after the requests"
