#!/usr/bin/env bash
# Download rate of one large file over TLS 1.3 on loopback: Vire's authenticated
# GET /api/file?dl=1 next to nginx serving the same file with the same certificate, both fetched
# with curl into /dev/null.
#
#   bash bench/download.sh
#
# Environment: VIRE_BIN (default build/tests/vire_ui_harness), SIZE_MB (1024), ROUNDS (3), NGINX_PORT (8443).
set -euo pipefail
source "$(dirname "$0")/common.sh"

SIZE_MB=${SIZE_MB:-1024} ROUNDS=${ROUNDS:-3}

BENCH_TOOLS=(nginx:nginx)
enter_private_network "$@"
make_work_dir

# ---- the file, random so that nothing on the way can shrink it, in the page cache ----
mkdir "$work/files"
file=$work/files/big.bin
random_file "$file" "$SIZE_MB"
size=$(stat -c %s "$file")

start_vire
start_nginx "" "location / { root $work/files; }"

vire_url="https://127.0.0.1:$VIRE_PORT/api/file?p=$(query_path "$file")&dl=1"
nginx_url=https://127.0.0.1:$NGINX_PORT/big.bin

# ---- one untimed download from each, which must be the file itself ----
for name in vire nginx; do
    url=${name}_url
    curl -fsSk --tlsv1.3 "${auth[@]}" "${!url}" | cmp - "$file" || { vire_alive; die "$name: wrong download"; }
done

run_one() { # server
    local url=${1}_url
    timed_transfer 200 -o /dev/null "${auth[@]}" "${!url}"
    [[ $1 == nginx ]] || note="Vire VmHWM $(peak_memory)"
}

echo "curl -k -o /dev/null of $size bytes, $ROUNDS runs each after one checked download;" \
     "nginx: worker_processes auto ($(nproc) CPUs), ssl_buffer_size default, access_log off"
compare_rates 1.20
