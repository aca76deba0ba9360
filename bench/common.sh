# What the benchmarks share: a private network namespace, a work folder removed at the end, Vire's
# phone service running there with one paired device, and stopping every server started. Sourced
# by the scripts after `set -euo pipefail`.

# The program needs a desktop; its core and phone service run without one in the loopback
# harness, started as the program starts them.
VIRE_BIN=${VIRE_BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/tests/vire_ui_harness}
VIRE_PORT=7071 # a fresh namespace leaves Vire's first choice free
NGINX_PORT=${NGINX_PORT:-8443}
BENCH_NAME=$(basename "$0")

die() { echo "$BENCH_NAME: $*" >&2; exit 1; }
PATH=$PATH:/usr/sbin

# Re-runs the script with its arguments in a network namespace of its own, after installing the
# missing tools (given as command:package): the namespace has no route out. Inside it, brings up
# loopback and returns.
enter_private_network() { # script-arguments... (tools in BENCH_TOOLS)
    if [[ -n ${VIRE_BENCH_NETNS:-} ]]; then
        ip link set lo up
        return
    fi
    [[ $EUID -eq 0 ]] || die "run as root: servers run in a private network namespace"
    [[ -x $VIRE_BIN ]] || die "no Vire service at $VIRE_BIN (run 'make build' or set VIRE_BIN)"
    local tool missing=()
    for tool in "${BENCH_TOOLS[@]}" curl:curl openssl:openssl ip:iproute2; do
        command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
    done
    if ((${#missing[@]})); then
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y --no-install-recommends "${missing[@]}" ||
            { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
    fi
    VIRE_BENCH_NETNS=1 exec unshare --net -- bash "$0" "$@"
}

# The work folder in $work; servers whose pid is added to pids are stopped at the end.
make_work_dir() {
    work=$(mktemp -d /tmp/vire-bench.XXXXXX)
    pids=()
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}

# A server that ignores SIGTERM for 5 s is killed outright, so the script always ends.
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null && echo "$BENCH_NAME: pid $pid ignored SIGTERM, killed" >&2
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}

# Returns once something answers HTTPS on the port, failing after 15 s.
wait_https() { # port pid name
    for _ in $(seq 150); do
        curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$1/" && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work"/*.log >&2 || true
    die "$3 does not answer on port $1"
}

# The data folder $data with one paired device in its config.json; sets auth (the curl or wrk
# arguments of that device's headers).
pair_device() {
    data=$work/config/Vire
    mkdir -p "$data" && chmod 700 "$data"
    local token token_sha
    token=$(openssl rand -hex 32)
    token_sha=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
    cat >"$data/config.json" <<EOF
{"pcId":"0123456789abcdef","enabled":true,"autoStart":false,"devices":[{"deviceId":"bench1","name":"Bench","tokenSha256":"$token_sha","via":"wifi"}]}
EOF
    auth=(-H "Authorization: Bearer $token" -H "X-Vire-Device: bench1")
}

# Vire with the data folder $data holding one paired device; sets vire_pid and auth.
start_vire() {
    pair_device
    HOME=$work XDG_CONFIG_HOME=$work/config "$VIRE_BIN" >"$work/vire.log" 2>&1 &
    vire_pid=$!
    pids+=("$vire_pid")
    wait_https "$VIRE_PORT" "$vire_pid" Vire
}

# nginx on NGINX_PORT with Vire's certificate and key (so start Vire first), TLS 1.3 only, in a
# plain production setup: worker_processes auto, access log off, nginx's default buffers. Sets
# nginx_pid.
start_nginx() { # http-block-lines server-block-lines
    chmod a+x "$work" # the workers run as nobody
    cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.log warn;
events {}
http {
    access_log off;
    client_body_temp_path $work/nginx-body;
    proxy_temp_path $work/nginx-proxy;
    fastcgi_temp_path $work/nginx-fastcgi;
    uwsgi_temp_path $work/nginx-uwsgi;
    scgi_temp_path $work/nginx-scgi;
    $1
    server {
        listen 127.0.0.1:$NGINX_PORT ssl;
        ssl_certificate $data/lan-cert.pem;
        ssl_certificate_key $data/lan-key.pem;
        ssl_protocols TLSv1.3;
        $2
    }
}
EOF
    nginx -c "$work/nginx.conf" -g 'daemon off;' &
    nginx_pid=$!
    pids+=("$nginx_pid")
    wait_https "$NGINX_PORT" "$nginx_pid" nginx
}

# Vire's peak resident memory so far, e.g. "9812 kB".
peak_memory() { awk '$1 == "VmHWM:" { print $2 " " $3 }' "/proc/$vire_pid/status"; }

# Stops the benchmark with Vire's exit status and log if Vire is gone.
vire_alive() {
    kill -0 "$vire_pid" 2>/dev/null && return
    local status=0
    wait "$vire_pid" || status=$?
    cat "$work/vire.log" >&2
    die "Vire exited during the benchmark, status $status$( ((status > 128)) && echo " (SIG$(kill -l "$status"))")"
}

# A folder of empty files with names of several shapes, so that a case-insensitive sort has work
# to do.
make_big_folder() { # path count
    mkdir "$1"
    (cd "$1" && seq "$2" | awk '{ printf "%s-%06d.%s\n", ($1 % 3 ? "Photo" : "note"), ($1 * 7919) % 1000003, ($1 % 2 ? "jpg" : "TXT") }' |
        xargs touch)
    local count
    count=$(find "$1" -mindepth 1 -maxdepth 1 | wc -l)
    ((count == $2)) || die "made $count files instead of $2"
}

# A path as a query argument; the work folder's paths hold no character but '/' to escape.
query_path() { printf %s "$1" | sed 's|/|%2F|g'; }

# A file of size-mb MiB of random bytes, read once so that it sits in the page cache.
random_file() { # path size-mb
    head -c "$(($2 << 20))" /dev/urandom >"$1"
    sync "$1" # so that writing it out never competes with a measured run
    cat "$1" >/dev/null
}

# CPU seconds the server has used so far (user and system, all its threads; nginx's master and
# workers). A steadier figure than the rate on a busy machine.
server_cpu() { # vire|nginx
    local pid pids=("$vire_pid")
    if [[ $1 == nginx ]]; then
        mapfile -t pids < <(pgrep -P "$nginx_pid")
        pids+=("$nginx_pid")
    fi
    for pid in "${pids[@]}"; do cut -d' ' -f14,15 "/proc/$pid/stat"; done |
        awk -v hz="$(getconf CLK_TCK)" '{ t += $1 + $2 } END { print t / hz }'
}

# Runs ROUNDS rounds of run_one vire, then run_one nginx (a function of the script that moves
# $size bytes and sets mbps, and note for anything to show next to it), printing each run with
# the server's CPU time per GiB, the medians and Vire/nginx of the median rates.
compare_rates() { # [goal: the least Vire/nginx hoped for]
    local round name cpu
    printf '%-6s %-6s %9s %11s  %s\n' server round MB/s cpu_s/GiB ""
    : >"$work/rates"
    for round in $(seq "$ROUNDS"); do
        for name in vire nginx; do
            vire_alive
            note=""
            cpu=$(server_cpu "$name")
            run_one "$name"
            cpu=$(awk -v a="$cpu" -v b="$(server_cpu "$name")" -v n="$size" 'BEGIN { print (b - a) * 2^30 / n }')
            echo "$name $mbps $cpu" >>"$work/rates"
            printf '%-6s %-6s %9.1f %11.2f  %s\n' "$name" "$round" "$mbps" "$cpu" "$note"
        done
    done
    vire_alive
    local -A middle
    for name in vire nginx; do
        middle[$name]=$(awk -v s=$name '$1 == s { print $2 }' "$work/rates" | median)
        printf '%-6s %-6s %9.1f %11.2f\n' "$name" median "${middle[$name]}" \
            "$(awk -v s=$name '$1 == s { print $3 }' "$work/rates" | median)"
    done
    awk -v v="${middle[vire]}" -v n="${middle[nginx]}" -v goal="${1:-}" \
        'BEGIN { printf "Vire/nginx (median MB/s): %.2f%s\n", v / n, goal == "" ? "" : "  (goal: >= " goal ")" }'
    summary "${middle[vire]}" "${middle[nginx]}" MB/s
}

# The line bench/all collects: RESULT name vire=… anchor=… ratio=… unit=…, the ratio being how
# many times better Vire did (anchor/vire for a time, vire/anchor for a rate).
summary() { # vire anchor unit [name]
    awk -v v="$1" -v a="$2" -v unit="$3" -v name="${4:-${BENCH_NAME%.sh}}" 'BEGIN {
        ratio = unit == "ms" ? a / v : v / a
        printf "RESULT %s vire=%.6g anchor=%.6g ratio=%.3f unit=%s\n", name, v, a, ratio, unit }'
}

# One timed curl transfer of $size bytes over TLS 1.3: fails unless the reply has the expected
# status, and sets seconds (from the start of the connection to the end of the reply) and mbps
# (10^6 bytes a second over that time).
timed_transfer() { # expected-status curl-arguments...
    local out status
    out=$(curl -sSk --tlsv1.3 -w '%{http_code} %{time_total}' "${@:2}") || { vire_alive; die "curl failed: ${*:2}"; }
    read -r status seconds <<<"$out"
    [[ $status == "$1" ]] || die "expected $1, got $status: ${*:2} $(head -c 300 "$work/reply" 2>/dev/null)"
    mbps=$(awk -v b="$size" -v t="$seconds" 'BEGIN { print b / t / 1e6 }')
}

# The median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
