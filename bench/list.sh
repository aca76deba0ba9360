#!/usr/bin/env bash
# Time and memory of one authenticated GET /api/ls of a folder holding 100,000 empty files, over
# TLS 1.3 on loopback, next to nginx's JSON autoindex of the same folder with the same
# certificate.
#
#   bash bench/list.sh
#
# Environment: VIRE_BIN (default build/tests/vire_ui_harness), FILES (100000), REPS (7, timed
# requests to each server after one untimed), NGINX_PORT (8443).
set -euo pipefail
source "$(dirname "$0")/common.sh"

FILES=${FILES:-100000} REPS=${REPS:-7}

BENCH_TOOLS=(nginx:nginx)
enter_private_network "$@"
make_work_dir

folder=$work/big
make_big_folder "$folder" "$FILES"

start_vire
start_nginx "" "location /big/ { root $work; autoindex on; autoindex_format json; }"

vire_url="https://127.0.0.1:$VIRE_PORT/api/ls?p=$(query_path "$folder")"
nginx_url=https://127.0.0.1:$NGINX_PORT/big/
memory_before=$(peak_memory)

# One untimed request to each, which must list every file.
check_listing() { # server entry-key
    local url=${1}_url status listed
    status=$(curl -sSk "${auth[@]}" -o "$work/reply.$1" -w '%{http_code}' "${!url}")
    [[ $status == 200 ]] || die "$1: expected 200, got $status: $(head -c 200 "$work/reply.$1")"
    listed=$(grep -o "\"$2\":" "$work/reply.$1" | wc -l)
    ((listed == FILES)) || die "$1: listed $listed entries instead of $FILES"
}
check_listing vire n
check_listing nginx name

# Alternating, so that both see the same load on a shared machine.
: >"$work/times"
for _ in $(seq "$REPS"); do
    for name in vire nginx; do
        vire_alive
        url=${name}_url
        echo "$name $(curl -sSk "${auth[@]}" -o /dev/null -w '%{time_total}' "${!url}")" >>"$work/times"
    done
done
vire_alive

median_ms() { awk -v s="$1" '$1 == s { print $2 * 1000 }' "$work/times" | median; }
echo "GET /api/ls of $FILES files: reply $(stat -c %s "$work/reply.vire") bytes; nginx autoindex" \
     "(JSON): $(stat -c %s "$work/reply.nginx") bytes; $REPS timed requests each, alternating"
for name in vire nginx; do
    awk -v s=$name 'BEGIN { printf "%-6s", s } $1 == s { printf "%.1f ", $2 * 1000 } END { print "ms" }' \
        "$work/times"
done
echo "median: Vire $(median_ms vire) ms, nginx $(median_ms nginx) ms (TLS connection included)"
awk -v v="$(median_ms vire)" -v n="$(median_ms nginx)" \
    'BEGIN { printf "nginx/Vire (median time): %.2f  (goal: >= 2.00)\n", n / v }'
echo "Vire peak memory (VmHWM): $memory_before after start, $(peak_memory) after the requests"
summary "$(median_ms vire)" "$(median_ms nginx)" ms
