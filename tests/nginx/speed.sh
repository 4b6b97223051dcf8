#!/usr/bin/env bash
# Speed of the nginx WAF connector, measured with wrk on loopback only, each run bounded in time:
#   1. nginx alone (module not loaded) in front of a tiny upstream;
#   2. nginx with the module and a daemon that answers ENGINE_OFF at once (the stand-in
#      vigil_fake_wafd, or a real daemon outside rule-engine mode via -e SOCKET);
#   3. nginx with the module and the real daemon started here on a demo configuration
#      (-D DAEMON_BINARY; it answers as its configuration and mode decide);
#   4. nginx with the module and a daemon with the default rule set loaded (-r SOCKET, a running
#      kelvara-vigild in rule-engine mode, e.g. the one scripts/run starts); skipped without it;
#   5. with -p: nginx with the access checker (ngx_http_portcullis_module) instead, and the
#      stand-in daemon answering ALLOW at once (the checker asks for every request).
# Each configuration is measured on a dynamic URL (sent to the daemon) and a static-looking one
# (never sent by the connector). Prints requests/s, p50 and p99 latency and the ratios to nginx
# alone.
#
#   speed.sh [-b BUILD_DIR] [-d SECONDS] [-c CONNECTIONS] [-e ENGINE_OFF_SOCKET] [-D DAEMON_BINARY]
#            [-r RULES_SOCKET] [-p]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
duration=10
conns=16
engine_off_sock=""
rules_sock=""
daemon_bin=""
checker=0
while getopts "b:d:c:e:D:r:p" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    d) duration=$OPTARG ;;
    c) conns=$OPTARG ;;
    e) engine_off_sock=$OPTARG ;;
    D) daemon_bin=$(realpath "$OPTARG") ;;
    r) rules_sock=$OPTARG ;;
    p) checker=1 ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
[ "$duration" -le 60 ] || { echo "speed.sh: at most 60 s per run" >&2; exit 2; }

module=$(ls "$build"/modules/nginx_vigilcl_module/out/ngx_http_vigil_module_*.so 2>/dev/null | head -n1 || true)
checker_module=$(ls "$build"/modules/nginx_portcullis_module/out/ngx_http_portcullis_module_*.so 2>/dev/null | head -n1 || true)
fake=$build/tests/nginx/vigil_fake_wafd
[ -f "$module" ] || { echo "speed.sh: no module under $build (build ngx_http_vigil_module)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "speed.sh: wrk not installed" >&2; exit 1; }

script=speed.sh
# shellcheck source=tests/nginx/nginx_front.sh
. "$root/tests/nginx/nginx_front.sh"

# start_nginx NAME MODULE SOCKET -> sets $port (MODULE: 0 none, 1 the connector, 2 the checker)
start_nginx() {
  local module_file=""
  case $2 in
    1) module_file=$module ;;
    2) module_file=$checker_module ;;
  esac
  start_nginx_front "$1" 1 "$module_file" "$3" / ""
}

# measure LABEL PORT PATH -> "rps p50 p99" (latencies in ms)
measure() {
  local out rps p50 p99
  out=$(wrk -t2 -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$2$3")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
to_ms() {
  awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n }'
}

# worker_state NAME -> "descriptors rss_kb" of the configuration's one worker process
worker_state() {
  local master worker
  master=$(cat "$work/$1/nginx.pid")
  worker=$(pgrep -P "$master" | head -n1)
  echo "$(ls "/proc/$worker/fd" | wc -l) $(awk '/VmRSS/ {print $2}' "/proc/$worker/status")"
}

declare -A result
declare -A state
run_config() {
  local name=$1 port=$2
  # One short warm-up so that the first measurement starts from a steady worker.
  wrk -t1 -c"$conns" -d1s "http://127.0.0.1:$port/index.php?id=0" >/dev/null
  state[$name,before]=$(worker_state "$name")
  result[$name,dyn]=$(measure "$name" "$port" "/index.php?id=1")
  result[$name,static]=$(measure "$name" "$port" "/assets/app.js")
  sleep 0.5
  state[$name,after]=$(worker_state "$name")
}

start_nginx alone 0 ""
run_config alone "$port"

sock=$engine_off_sock
if [ -z "$sock" ]; then
  [ -x "$fake" ] || { echo "speed.sh: $fake missing (build vigil_fake_wafd) or pass -e" >&2; exit 1; }
  sock=$work/fake.sock
  "$fake" "$sock" 4 >/dev/null &
  pids+=($!)
  sleep 0.3
fi
start_nginx engine_off 1 "$sock"
run_config engine_off "$port"

configs=(alone engine_off)
if [ -n "$daemon_bin" ]; then
  "$root/scripts/demo-config" "$work/demo" >/dev/null
  VIGILD_ROOT=$work/demo/root "$daemon_bin" -f "$work/demo/vigild.conf" \
    -errors_log "$work/demo/log/errors.log" -access_log "$work/demo/log/access.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -S "$work/demo/run/waf.sock" ] && break
    sleep 0.1
  done
  start_nginx daemon 1 "$work/demo/run/waf.sock"
  run_config daemon "$port"
  configs+=(daemon)
fi
if [ "$checker" = 1 ]; then
  [ -f "$checker_module" ] || { echo "speed.sh: no access checker under $build" >&2; exit 1; }
  "$fake" "$work/allow.sock" 0 >/dev/null &
  pids+=($!)
  sleep 0.3
  start_nginx checker 2 "$work/allow.sock"
  run_config checker "$port"
  configs+=(checker)
fi
if [ -n "$rules_sock" ]; then
  start_nginx rules 1 "$rules_sock"
  run_config rules "$port"
  configs+=(rules)
fi

printf "%-11s %-7s %10s %9s %9s %9s %9s\n" config url req/s p50_ms p99_ms rps_ratio p99_ratio
for c in "${configs[@]}"; do
  for u in dyn static; do
    read -r rps p50 p99 <<<"${result[$c,$u]}"
    read -r brps _ bp99 <<<"${result[alone,$u]}"
    printf "%-11s %-7s %10s %9s %9s %9s %9s\n" "$c" "$u" "$rps" "$p50" "$p99" \
      "$(awk -v a="$rps" -v b="$brps" 'BEGIN{printf "%.3f", a/b}')" \
      "$(awk -v a="$p99" -v b="$bp99" 'BEGIN{printf "%.3f", (b>0)?a/b:0}')"
  done
done
echo
printf "%-11s %22s %22s\n" config "fds before/after" "rss_kb before/after"
for c in "${configs[@]}"; do
  read -r f1 r1 <<<"${state[$c,before]}"
  read -r f2 r2 <<<"${state[$c,after]}"
  printf "%-11s %22s %22s\n" "$c" "$f1/$f2" "$r1/$r2"
done
