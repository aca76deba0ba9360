#!/usr/bin/env bash
# Small-request rate and latency of Vire's authenticated GET /api/ping over TLS 1.3 on loopback,
# measured with wrk next to nginx answering the same 12-byte JSON body with the same certificate.
#
#   bash bench/ping.sh
#
# Environment: VIRE_BIN (default build/tests/vire_ui_harness), THREADS (1), CONNS (16), DURATION (10, seconds per
# run), WARMUP (3, seconds), ROUNDS (3), NGINX_PORT (8443).
set -euo pipefail
source "$(dirname "$0")/common.sh"

THREADS=${THREADS:-1} CONNS=${CONNS:-16} DURATION=${DURATION:-10} WARMUP=${WARMUP:-3}
ROUNDS=${ROUNDS:-3}
NGINX_KEEPALIVE_REQUESTS=1000000

BENCH_TOOLS=(wrk:wrk nginx:nginx)
enter_private_network "$@"
make_work_dir

# ---- Vire, with one paired device ----
start_vire

# ---- nginx, with Vire's own certificate and key ----
start_nginx "keepalive_requests $NGINX_KEEPALIVE_REQUESTS;" \
    "location = /api/ping { default_type application/json; return 200 '{\"ok\":true}\n'; }"

# ---- one correct answer from each, and the TLS both negotiate ----
check() { # name url
    local out
    out=$(curl -sSk -v --tlsv1.3 "${auth[@]}" -o "$work/body" -w '%{http_code} %{content_type}' "$2" 2>"$work/curl.err") ||
        { cat "$work/curl.err" >&2; die "$1: request failed"; }
    [[ $out == "200 application/json" && $(od -An -c "$work/body" | tr -d ' ') == '{"ok":true}\n' ]] ||
        die "$1: expected 200 application/json {\"ok\":true}, got '$out' $(head -c 200 "$work/body")"
    printf '%-6s %s\n' "$1" "$(sed -n 's/^\* SSL connection using //p' "$work/curl.err")"
}
vire_url=https://127.0.0.1:$VIRE_PORT/api/ping
nginx_url=https://127.0.0.1:$NGINX_PORT/api/ping
check vire "$vire_url"
check nginx "$nginx_url"
status=$(curl -sk -o /dev/null -w '%{http_code}' "$vire_url")
[[ $status == 401 ]] || die "vire: expected 401 without a token, got $status"

# ---- measurement ----
# wrk's report and the server's CPU seconds during the run → "req/s p50_ms p99_ms cpu_us/req
# errors" (errors: socket errors plus non-2xx/3xx answers). CPU time per request is the steadier
# figure when other work shares the machine.
summarize() { # cpu-seconds
    awk -v cpu="$1" 'function ms(v) { return v ~ /us$/ ? v / 1000 : v ~ /ms$/ ? v + 0 : v * 1000 }
         $1 == "50%" { p50 = ms($2) }  $1 == "99%" { p99 = ms($2) }
         $2 == "requests" && $3 == "in" { requests = $1 }
         /Socket errors:/ { errors += $4 + $6 + $8 + $10 }
         /Non-2xx or 3xx responses:/ { errors += $5 }
         $1 == "Requests/sec:" { rps = $2 }
         END { printf "%.0f %.3f %.3f %.1f %d\n", rps, p50, p99, cpu * 1e6 / requests, errors }'
}
run_wrk() { # seconds url
    vire_alive
    timeout -k 5 $(($1 + 30)) wrk -t"$THREADS" -c"$CONNS" -d"$1"s --latency "${auth[@]}" "$2" >"$work/wrk.out" ||
        { vire_alive; cat "$work/wrk.out" >&2; die "wrk failed on $2"; }
}

echo "wrk -t$THREADS -c$CONNS -d${DURATION}s, $ROUNDS rounds after a ${WARMUP}s warm-up each;" \
     "nginx: worker_processes auto ($(nproc) CPUs), keepalive_requests $NGINX_KEEPALIVE_REQUESTS, access_log off"
run_wrk "$WARMUP" "$vire_url"
run_wrk "$WARMUP" "$nginx_url"

row_format='%-6s %-7s %10s %9s %9s %11s %7s\n'
printf "$row_format" server round req/s p50_ms p99_ms cpu_us/req errors
: >"$work/results"
for round in $(seq "$ROUNDS"); do
    for name in vire nginx; do
        url=${name}_url
        cpu=$(server_cpu "$name")
        run_wrk "$DURATION" "${!url}"
        cpu=$(awk -v a="$cpu" -v b="$(server_cpu "$name")" 'BEGIN { print b - a }')
        row="$name $round $(summarize "$cpu" <"$work/wrk.out")"
        echo "$row" >>"$work/results"
        printf "$row_format" $row
        grep -E 'Socket errors|Non-2xx' "$work/wrk.out" | sed "s/^ */       $name: /" || true
    done
done
sleep 0.5 # Vire closes the last run's connections
vire_alive

column_median() { # server column
    awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$work/results" | median
}
for name in vire nginx; do
    printf "$row_format" "$name" median "$(column_median $name 3)" "$(column_median $name 4)" \
        "$(column_median $name 5)" "$(column_median $name 6)" "$(column_median $name 7)"
done
awk -v v="$(column_median vire 3)" -v n="$(column_median nginx 3)" \
    'BEGIN { printf "Vire/nginx (median req/s): %.2f  (goal: >= 1.10)\n", v / n }'
summary "$(column_median vire 3)" "$(column_median nginx 3)" req/s
