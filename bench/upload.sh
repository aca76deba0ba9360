#!/usr/bin/env bash
# Upload rate of one large file over TLS 1.3 on loopback: Vire's authenticated PUT /api/upload
# next to nginx's WebDAV PUT with the same certificate, both sent with curl -T into folders on
# the same disk, and Vire's peak memory around each upload. Each rate runs until the file is on
# the disk: Vire flushes before it answers, nginx does not, so its file is synced after the reply
# and that time counts too. The rate to the reply is shown beside it.
#
#   bash bench/upload.sh
#
# Environment: VIRE_BIN (default build/tests/vire_ui_harness), SIZE_MB (1024), ROUNDS (3), NGINX_PORT (8443).
set -euo pipefail
source "$(dirname "$0")/common.sh"

SIZE_MB=${SIZE_MB:-1024} ROUNDS=${ROUNDS:-3}

BENCH_TOOLS=(nginx:nginx)
enter_private_network "$@"
make_work_dir

# ---- room for the file, an upload and nginx's temporary copy of it, with some to spare ----
free_mb=$(($(df --output=avail -k "$work" | tail -1) >> 10))
if ((free_mb < 5 * SIZE_MB)); then
    echo "$BENCH_NAME: skipped: $free_mb MiB free under $work, $((5 * SIZE_MB)) MiB needed"
    exit 0
fi

file=$work/big.bin
random_file "$file" "$SIZE_MB"
size=$(stat -c %s "$file")

vire_dir=$work/vire-up
nginx_dir=$work/nginx-up
mkdir "$vire_dir"
install -d -o nobody -g nogroup "$nginx_dir"

start_vire
start_nginx "" "location / { root $nginx_dir; dav_methods PUT; client_max_body_size 0; }"

# Turns the rate to the reply into the rate until the file and its name are on the disk.
until_on_disk() { # target
    local began synced
    began=$(date +%s.%N)
    sync "$1" "$(dirname "$1")"
    synced=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    note="to the reply $(printf %.1f "$mbps") MB/s, sync ${synced}s${note:+; $note}"
    mbps=$(awk -v b="$size" -v t="$seconds" -v s="$synced" 'BEGIN { print b / (t + s) / 1e6 }')
}

# The upload, checked and removed, so that every run writes a new file.
run_one() { # server
    local target
    if [[ $1 == vire ]]; then
        target=$vire_dir/big.bin
        local before uid
        before=$(peak_memory) uid=$(openssl rand -hex 8)
        timed_transfer 200 -T "$file" -o "$work/reply" "${auth[@]}" \
            "https://127.0.0.1:$VIRE_PORT/api/upload?dir=$(query_path "$vire_dir")&name=big.bin&uid=$uid&off=0&total=$size"
        grep -qxF "{\"ok\":true,\"path\":\"$target\"}" "$work/reply" ||
            die "vire: unexpected reply $(head -c 300 "$work/reply")"
        note="Vire VmHWM $before -> $(peak_memory)"
    else
        target=$nginx_dir/big.bin
        timed_transfer 201 -T "$file" -o "$work/reply" "https://127.0.0.1:$NGINX_PORT/big.bin"
    fi
    until_on_disk "$target"
    cmp "$file" "$target" || die "$1: the uploaded file differs"
    rm "$target"
    local left
    left=$(find "$vire_dir" "$nginx_dir" "$work/nginx-body" -type f)
    [[ -z $left ]] || die "$1: files left behind: $left"
}

echo "curl -k -T of $size bytes, $ROUNDS runs each; nginx: worker_processes auto ($(nproc) CPUs)," \
     "dav_methods PUT, client_body_buffer_size default, body temp files on the same disk, access_log off;" \
     "MB/s until the file is on the disk"
compare_rates 1.20
