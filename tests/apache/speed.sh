#!/usr/bin/env bash
# Speed of the Apache WAF connector (mod_vigilcl), measured with wrk on loopback only, each run
# bounded in time. Apache (event MPM, one child) serves a small static file itself, so the
# ratios show the connector's cost against the cheapest request Apache can answer:
#   1. Apache alone (module not loaded);
#   2. Apache with the module and a daemon that answers ENGINE_OFF at once (the stand-in
#      vigil_fake_wafd);
#   3. with -D DAEMON_BINARY: Apache with the module and the real daemon started here on the demo
#      configuration (rule-engine mode, the default rule set in rules/default/).
# Each configuration is measured on a dynamic URL (sent to the daemon), a static-looking one
# (never sent) and a 1 MiB POST (captured into a temporary file, exchanged, replayed to Apache's
# own reader). Prints requests/s, p50 and p99 latency and the ratios to Apache alone.
# -T DIR puts the temporary body files under DIR (e.g. /dev/shm) instead of the work directory.
#
#   speed.sh [-b BUILD_DIR] [-d SECONDS] [-c CONNECTIONS] [-D DAEMON_BINARY] [-T DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
duration=10
conns=16
threads=2
daemon_bin=""
tmp_parent=""
while getopts "b:d:c:D:T:" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    d) duration=$OPTARG ;;
    c) conns=$OPTARG ;;
    D) daemon_bin=$(realpath "$OPTARG") ;;
    T) tmp_parent=$(realpath "$OPTARG") ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
[ "$conns" -ge 2 ] || threads=1
[ "$duration" -le 60 ] || { echo "speed.sh: at most 60 s per run" >&2; exit 2; }

module=$build/modules/mod_vigilcl/mod_vigilcl.so
fake=$build/tests/nginx/vigil_fake_wafd
[ -f "$module" ] || { echo "speed.sh: no module under $build (build mod_vigilcl)" >&2; exit 1; }
[ -x "$fake" ] || { echo "speed.sh: $fake missing (build vigil_fake_wafd)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "speed.sh: wrk not installed" >&2; exit 1; }
apache=$(command -v apache2 || echo /usr/sbin/apache2)

work=$(mktemp -d /tmp/vigil-apache-speed-XXXXXX)
chmod 0755 "$work"
pids=()
declare -A tmps
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for t in "${tmps[@]}"; do rm -rf "$t"; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("a", 1048576)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

# start_apache NAME SOCKET -> sets $port (SOCKET empty: module not loaded)
start_apache() {
  local name=$1 sock=$2 dir=$work/$1 mods=/usr/lib/apache2/modules
  port=$(free_port)
  tmp=$dir/tmp
  [ -n "$tmp_parent" ] && tmp=$(mktemp -d "$tmp_parent/vigil-apache-speed-$name-XXXXXX")
  mkdir -p "$dir/logs" "$dir/run" "$tmp" "$dir/htdocs/assets"
  chmod 0777 "$tmp"
  tmps[$name]=$tmp
  chmod 0755 "$dir" "$dir/htdocs" "$dir/htdocs/assets"
  echo "ok" >"$dir/htdocs/index.php"
  echo "ok" >"$dir/htdocs/app.js"
  cp "$dir/htdocs/app.js" "$dir/htdocs/assets/app.js"
  {
    echo "ServerRoot $dir"
    echo "ServerName localhost"
    echo "Listen 127.0.0.1:$port"
    echo "PidFile $dir/run/httpd.pid"
    echo "DefaultRuntimeDir $dir/run"
    echo "Mutex file:$dir/run default"
    [ "$(id -u)" -eq 0 ] && printf 'User nobody\nGroup nogroup\n'
    echo "LoadModule mpm_event_module $mods/mod_mpm_event.so"
    echo "LoadModule authz_core_module $mods/mod_authz_core.so"
    echo "LoadModule mime_module $mods/mod_mime.so"
    echo "LoadModule unique_id_module $mods/mod_unique_id.so"
    if [ -n "$sock" ]; then
      echo "LoadModule vigilcl_module $module"
      echo "VigildSocketPath $sock"
    fi
    echo "StartServers 1"
    echo "ServerLimit 1"
    echo "ThreadsPerChild 64"
    echo "ThreadLimit 64"
    echo "MaxRequestWorkers 64"
    echo "KeepAlive On"
    echo "MaxKeepAliveRequests 0"
    echo "ErrorLog $dir/logs/error.log"
    echo "LogLevel error"
    echo "TypesConfig /etc/mime.types"
    echo "DocumentRoot $dir/htdocs"
    echo "<Directory $dir/htdocs>"
    echo "  Require all granted"
    echo "</Directory>"
  } >"$dir/httpd.conf"
  TMPDIR=$tmp "$apache" -d "$dir" -f "$dir/httpd.conf" -DFOREGROUND \
    >"$dir/logs/stdout.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -f "$dir/run/httpd.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  [ -f "$dir/run/httpd.pid" ] || { cat "$dir/logs/stdout.log" "$dir/logs/error.log" >&2; exit 1; }
}

# measure PORT PATH [LUA] -> "rps p50 p99" (latencies in ms)
measure() {
  local out rps p50 p99 script=()
  [ -n "${3:-}" ] && script=(-s "$3")
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "${script[@]}" "http://127.0.0.1:$1$2")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "speed.sh: non-2xx answers on $2:" >&2
    echo "$out" >&2
    exit 1
  fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
to_ms() {
  awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n }'
}

declare -A result
run_config() {
  local name=$1 port=$2
  wrk -t1 -c"$conns" -d1s "http://127.0.0.1:$port/index.php?id=0" >/dev/null
  result[$name,dyn]=$(measure "$port" "/index.php?id=1")
  result[$name,static]=$(measure "$port" "/assets/app.js")
  result[$name,post1m]=$(measure "$port" "/app.js" "$work/post.lua")
  # Every temporary body file is gone once the load is over.
  local left
  left=$(find "${tmps[$name]}" -type f | wc -l)
  [ "$left" -eq 0 ] || echo "speed.sh: $name left $left files in its tmp directory" >&2
}

start_apache alone ""
run_config alone "$port"

"$fake" "$work/fake.sock" 4 >/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/fake.sock" ] && break; sleep 0.1; done
start_apache engine_off "$work/fake.sock"
run_config engine_off "$port"
configs=(alone engine_off)

if [ -n "$daemon_bin" ]; then
  "$root/scripts/demo-config" "$work/demo" >/dev/null
  VIGILD_ROOT=$work/demo/root "$daemon_bin" -f "$work/demo/vigild.conf" \
    -errors_log "$work/demo/log/errors.log" -access_log "$work/demo/log/access.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$work/demo/run/waf.sock" ] && break; sleep 0.1; done
  start_apache rules "$work/demo/run/waf.sock"
  run_config rules "$port"
  configs+=(rules)
fi

printf "%-11s %-7s %10s %9s %9s %9s %9s\n" config url req/s p50_ms p99_ms rps_ratio p99_ratio
for c in "${configs[@]}"; do
  for u in dyn static post1m; do
    read -r rps p50 p99 <<<"${result[$c,$u]}"
    read -r brps _ bp99 <<<"${result[alone,$u]}"
    printf "%-11s %-7s %10s %9s %9s %9s %9s\n" "$c" "$u" "$rps" "$p50" "$p99" \
      "$(awk -v a="$rps" -v b="$brps" 'BEGIN{printf "%.3f", a/b}')" \
      "$(awk -v a="$p99" -v b="$bp99" 'BEGIN{printf "%.3f", (b>0)?a/b:0}')"
  done
done
