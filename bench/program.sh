#!/usr/bin/env bash
# The whole program on a virtual desktop: the time from its start to the first authenticated ping
# it answers, and the resident and proportional memory (RSS, PSS) of it and of every process it
# started (the web view's), idle with the window shown, then a few seconds after a burst of phone
# requests (thumbnails of large pictures, a listing of 100,000 files, a large upload and
# download).
#
#   bash bench/program.sh
#
# Environment: VIRE_PROGRAM (default build/vire), STARTS (3, timed starts after a first one that
# makes the certificate), SETTLE (10, seconds idle with the window shown before reading),
# AFTER_BURST (5, seconds after the burst before reading), FILES (100000), SIZE_MB (1024),
# JPEGS (16), JPEG_SIZE (6000x4000), PNGS (4), PNG_SIZE (6000x4000), BENCH_BIN (default
# build/vire_thumb_bench, which makes the pictures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
VIRE_BIN=${VIRE_PROGRAM:-$root/build/vire}
source "$(dirname "$0")/common.sh"

BENCH_BIN=${BENCH_BIN:-$root/build/vire_thumb_bench}
STARTS=${STARTS:-3} SETTLE=${SETTLE:-10} AFTER_BURST=${AFTER_BURST:-5}
FILES=${FILES:-100000} SIZE_MB=${SIZE_MB:-1024}
JPEGS=${JPEGS:-16} JPEG_SIZE=${JPEG_SIZE:-6000x4000} PNGS=${PNGS:-4} PNG_SIZE=${PNG_SIZE:-6000x4000}

BENCH_TOOLS=(Xvfb:xvfb dbus-daemon:dbus xdotool:xdotool)
enter_private_network "$@"
[[ -x $BENCH_BIN ]] || die "no bench program at $BENCH_BIN (run 'make build' or set BENCH_BIN)"
make_work_dir
trap 'pids+=($(bus_services)); cleanup' EXIT

# ---- a desktop of the benchmark's own: a virtual screen and a session bus, no window manager ----
start_desktop() {
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    bus=unix:path=$work/bus
    dbus-daemon --session --nofork --nopidfile --address="$bus" >"$work/bus.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        [[ -s $work/display && -S $work/bus ]] && break
        sleep 0.1
    done
    [[ -s $work/display && -S $work/bus ]] || die "the virtual screen or the session bus did not start"
    display=:$(<"$work/display")
}

# What the bus started (services outlive it otherwise), and their children.
bus_services() {
    [[ -n ${bus:-} ]] || return 0
    grep -lxzF "DBUS_SESSION_BUS_ADDRESS=$bus" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}

# ---- the program, with HOME and the XDG folders in the work folder ----
ping_url=https://127.0.0.1:$VIRE_PORT/api/ping

elapsed_ms() { # since, as $EPOCHREALTIME
    awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", (b - a) * 1000 }'
}

# Starts the program and sets vire_pid and started_ms, the milliseconds from its start to the
# first ping answered 200. The ping is tried every 25 ms, so the figure is late by up to that and
# one curl.
start_program() {
    local began=$EPOCHREALTIME
    HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
        XDG_RUNTIME_DIR=$work DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$bus NO_AT_BRIDGE=1 \
        "$VIRE_BIN" >>"$work/vire.log" 2>&1 &
    vire_pid=$!
    pids+=("$vire_pid")
    until [[ $(curl -sk --max-time 2 -o /dev/null -w '%{http_code}' "${auth[@]}" "$ping_url") == 200 ]]; do
        vire_alive
        (($(elapsed_ms "$began") < 30000)) || die "no ping answered within 30 s"
        sleep 0.025
    done
    started_ms=$(elapsed_ms "$began")
}

# Ends the program as the session would (SIGTERM) and waits until its web processes are gone too.
stop_program() {
    local gone=("$vire_pid") pid
    mapfile -t -O 1 gone < <(descendants "$vire_pid")
    kill "$vire_pid"
    for pid in "${gone[@]}"; do
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && die "process $pid still runs 10 s after the program was told to end"
    done
    wait "$vire_pid" || die "the program ended with status $? on SIGTERM"
}

# Every process below pid, one a line, in the order of their ids.
descendants() { # pid
    ps -e -o pid=,ppid= | awk -v top="$1" '
        { parent[$1] = $2 }
        END {
            below[top] = 1
            for (grew = 1; grew;) {
                grew = 0
                for (p in parent)
                    if ((parent[p] in below) && !(p in below)) { below[p] = 1; grew = 1; print p }
            }
        }' | sort -n
}

# RSS and PSS of the program and each of its processes in MB, and their sums; as a table and as
# RESULT lines named phase:process (phase:total for the sums). A second process of the same name
# gets "#2". Sets main_rss.
report_memory() { # phase title
    # The name of the program file: a command name is cut at 15 characters.
    { echo "$vire_pid"; descendants "$vire_pid"; } | while read -r pid; do
        file=$(readlink "/proc/$pid/exe") || continue # ended meanwhile
        awk -v pid="$pid" -v name="${file##*/}" '$1 == "Rss:" { r = $2 } $1 == "Pss:" { p = $2 }
            END { if (r != "") print pid, name, r / 1024, p / 1024 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true
    done >"$work/memory.$1"
    echo "$2"
    awk -v phase="$1" '
        BEGIN { printf "  %-8s %-20s %8s %8s\n", "pid", "process", "RSS MB", "PSS MB" }
        { seen[$2]++; name = $2 (seen[$2] > 1 ? "#" seen[$2] : "")
          printf "  %-8s %-20s %8.1f %8.1f\n", $1, name, $3, $4
          results = results sprintf("RESULT %s:%s rss=%.1f pss=%.1f unit=MB\n", phase, name, $3, $4)
          rss += $3; pss += $4 }
        END { printf "  %-29s %8.1f %8.1f\n", "total", rss, pss
              printf "%sRESULT %s:total rss=%.1f pss=%.1f unit=MB\n", results, phase, rss, pss }' \
        "$work/memory.$1"
    main_rss=$(awk 'NR == 1 { print $3 }' "$work/memory.$1")
}

# ---- the burst: what a phone asks of the program in a busy minute ----
# One request as the paired phone, which must be answered 200.
ask() { # curl-arguments...
    local status
    status=$(curl -sSk --tlsv1.3 "${auth[@]}" -o /dev/null -w '%{http_code}' "$@") || { vire_alive; die "curl failed: $*"; }
    [[ $status == 200 ]] || die "expected 200, got $status: $*"
}

# Four at a time, as many as the program makes at once.
thumbnails() {
    local files=("$work"/pictures/*) workers=() worker i
    for ((worker = 0; worker < 4; worker++)); do
        (for ((i = worker; i < ${#files[@]}; i += 4)); do
            ask "https://127.0.0.1:$VIRE_PORT/api/thumb?p=$(query_path "${files[i]}")&w=320"
        done) &
        workers+=($!)
    done
    for worker in "${workers[@]}"; do wait "$worker"; done
}

burst() {
    local api=https://127.0.0.1:$VIRE_PORT/api
    thumbnails
    ask "$api/ls?p=$(query_path "$work/big")"
    ask -T "$work/big.bin" "$api/upload?dir=$(query_path "$work/up")&name=big.bin&uid=$(openssl rand -hex 8)&off=0&total=$(stat -c %s "$work/big.bin")"
    ask "$api/file?p=$(query_path "$work/big.bin")&dl=1"
}

# ---- the measurements ----
mkdir "$work/pictures" "$work/up"
"$BENCH_BIN" make "$work/pictures" "$JPEGS" "${JPEG_SIZE%x*}" "${JPEG_SIZE#*x}" \
    "$PNGS" "${PNG_SIZE%x*}" "${PNG_SIZE#*x}"
make_big_folder "$work/big" "$FILES"
random_file "$work/big.bin" "$SIZE_MB"

pair_device
start_desktop

start_program
echo "first start (makes its certificate): $started_ms ms to the first answered ping"
echo "RESULT startup-first vire=$started_ms unit=ms"
: >"$work/starts"
for _ in $(seq "$STARTS"); do
    stop_program
    start_program
    echo "$started_ms" >>"$work/starts"
done
echo "start-up, $STARTS starts: $(tr '\n' ' ' <"$work/starts")ms; median $(median <"$work/starts") ms"
echo "RESULT startup vire=$(median <"$work/starts") unit=ms"

DISPLAY=$display timeout 30 xdotool search --sync --onlyvisible --name '^Vire$' >/dev/null ||
    die "the window did not show within 30 s"
sleep "$SETTLE"
vire_alive
report_memory idle "idle with the window shown, $SETTLE s after it showed:"
idle_rss=$main_rss

burst
sleep "$AFTER_BURST"
vire_alive
report_memory burst "$AFTER_BURST s after a burst ($JPEGS JPEGs of $JPEG_SIZE and $PNGS PNGs of \
$PNG_SIZE as thumbnails 4 at a time, a listing of $FILES files, $SIZE_MB MiB up and down):"
awk -v a="$idle_rss" -v b="$main_rss" -v peak="$(peak_memory)" \
    'BEGIN { printf "main process: RSS %.1f MB idle, %.1f MB after the burst, at most %.1f MB (VmHWM)\n", a, b, peak / 1024 }'
awk -v a="$idle_rss" -v b="$main_rss" 'BEGIN { printf "RESULT burst-growth vire=%.1f unit=MB\n", b - a }'
