#!/usr/bin/env bash
# Speed of nginx with the connector and the daemon running the public rule set, beside nginx
# alone, with wrk on loopback only (each run bounded in time):
#   - requests/s of a clean dynamic GET (ten headers, three arguments) and its ratio to nginx
#     alone, with WORKERS nginx workers (default 4);
#   - p50 and p99 latency with one nginx worker;
#   - the daemon's CPU per request (from /proc) and its resident memory under the load.
# The daemon runs in rule-engine mode on a demo configuration whose main rule file includes
# CRS_DIR/crs-setup.conf.example and CRS_DIR/rules/*.conf (paranoia level 1).
#
#   crs_speed.sh [-b BUILD_DIR] [-d SECONDS] [-c CONNECTIONS] [-w WORKERS] [-C CRS_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
duration=10
conns=32
workers=4
crs=$root/../shared/crs
while getopts "b:d:c:w:C:" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    d) duration=$OPTARG ;;
    c) conns=$OPTARG ;;
    w) workers=$OPTARG ;;
    C) crs=$OPTARG ;;
    *) sed -n '2,11p' "$0" >&2; exit 2 ;;
  esac
done
[ "$duration" -le 60 ] || { echo "crs_speed.sh: at most 60 s per run" >&2; exit 2; }
[ -f "$crs/crs-setup.conf.example" ] || { echo "crs_speed.sh: no rule set in $crs (-C)" >&2; exit 1; }
crs=$(realpath "$crs")
module=$(ls "$build"/modules/nginx_vigilcl_module/out/ngx_http_vigil_module_*.so 2>/dev/null | head -n1 || true)
daemon=$build/cmd/vigild/kelvara-vigild
[ -f "$module" ] || { echo "crs_speed.sh: no module under $build (build ngx_http_vigil_module)" >&2; exit 1; }
[ -x "$daemon" ] || { echo "crs_speed.sh: no daemon under $build (build kelvara-vigild)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "crs_speed.sh: wrk not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/vigil-crs-speed-XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The daemon: demo configuration, rule-engine mode, the public rule set.
"$root/scripts/demo-config" "$work/demo" >/dev/null
echo on > "$work/demo/lib/proxyswap-state"
cat > "$work/demo/crs.conf" <<CONF
Include $crs/crs-setup.conf.example
SecRuleEngine On
SecRequestBodyAccess On
Include $crs/rules/*.conf
CONF
sed -i '/^modsecurity_rules_path/d' "$work/demo/vigild.conf"
echo "modsecurity_rules_path = $work/demo/crs.conf" >> "$work/demo/vigild.conf"
VIGILD_ROOT=$work/demo/root "$daemon" -f "$work/demo/vigild.conf" \
  -errors_log "$work/demo/log/errors.log" -access_log "$work/demo/log/access.log" &
daemon_pid=$!
pids+=($daemon_pid)
sock=$work/demo/run/waf.sock

# start_nginx NAME WORKERS WITH_MODULE -> sets $port
start_nginx() {
  local name=$1 n=$2 with_module=$3 dir=$work/$1 up wafoff=""
  [ "$with_module" = 1 ] && wafoff="waf_enabled off;"
  port=$(free_port)
  up=$(free_port)
  mkdir -p "$dir/logs" "$dir/tmp"
  chmod 0777 "$dir/tmp"
  {
    [ "$with_module" = 1 ] && echo "load_module $module;"
    echo "daemon off; master_process on; worker_processes $n; pid $dir/nginx.pid;"
    echo "error_log $dir/logs/error.log error;"
    [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;"
    echo "events { worker_connections 4096; }"
    echo "http { access_log off;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "${t}_temp_path $dir/tmp/$t;"; done
    [ "$with_module" = 1 ] && echo "portcullis unix:$sock;"
    echo "upstream up { server 127.0.0.1:$up; keepalive 32; }"
    # A location without a name: the rule engine judges every request the connector sends.
    echo "server { listen 127.0.0.1:$port; location \"\" { proxy_pass http://up;"
    echo "  proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
    echo "server { listen 127.0.0.1:$up; $wafoff"
    echo "  location / { return 200 \"ok\n\"; } } }"
  } > "$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    [ -f "$dir/nginx.pid" ] && break
    sleep 0.1
  done
  [ -f "$dir/nginx.pid" ] || { cat "$dir/logs/stdout.log" >&2; exit 1; }
  sleep 0.3
}

headers=(-H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
  -H "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
  -H "Accept-Language: en-US,en;q=0.5" -H "Accept-Encoding: gzip, deflate"
  -H "Cookie: OCSESSID=0123456789abcdef0123456789; currency=EUR; language=en-gb"
  -H "Referer: http://shop.example.com/index.php?route=common/home"
  -H "Upgrade-Insecure-Requests: 1" -H "Cache-Control: max-age=0")
path="/index.php?route=product/product&product_id=42&sort=p.price"

# measure PORT CONNECTIONS -> "requests rps p50_ms p99_ms"
measure() {
  local out
  out=$(wrk -t2 -c"$2" -d"${duration}s" --latency "${headers[@]}" "http://127.0.0.1:$1$path")
  awk '/requests in/ {req=$1} /Requests\/sec/ {rps=$2}
       $1=="50%" {p50=$2} $1=="99%" {p99=$2}
       function ms(v) { n=v+0; if (v ~ /us$/) return n/1000; if (v ~ /ms$/) return n;
                        if (v ~ /s$/) return n*1000; return n }
       END { printf "%s %s %.3f %.3f\n", req, rps, ms(p50), ms(p99) }' <<<"$out"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
rss_mb() { awk '/VmRSS/ {printf "%.0f", $2/1024}' "/proc/$daemon_pid/status"; }

# Wait until the daemon judges: a request through nginx with the module is answered.
start_nginx probe 1 1
code=""
for _ in $(seq 300); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/index.php?id=1%27%20OR%20%271%27=%271" || true)
  [ "$code" = 403 ] && break
  sleep 0.2
done
[ "$code" = 403 ] || { echo "crs_speed.sh: the rule set does not block through nginx ($code)" >&2; exit 1; }
echo "daemon RSS with the rule set loaded, idle: $(rss_mb) MB"
ticks=$(getconf CLK_TCK)

for n in "$workers" 1; do
  start_nginx "alone$n" "$n" 0
  wrk -t1 -c"$conns" -d1s "http://127.0.0.1:$port$path" >/dev/null
  read -r _ arps ap50 ap99 <<<"$(measure "$port" "$conns")"
  start_nginx "waf$n" "$n" 1
  wrk -t1 -c"$conns" -d1s "${headers[@]}" "http://127.0.0.1:$port$path" >/dev/null
  c0=$(cpu_ticks)
  read -r req wrps wp50 wp99 <<<"$(measure "$port" "$conns")"
  c1=$(cpu_ticks)
  echo "workers=$n nginx alone: $arps req/s p50 ${ap50} ms p99 ${ap99} ms"
  echo "workers=$n with the rule set: $wrps req/s p50 ${wp50} ms p99 ${wp99} ms" \
    "ratio $(awk -v a="$wrps" -v b="$arps" 'BEGIN{printf "%.3f", a/b}')" \
    "p99/p50 $(awk -v a="$wp99" -v b="$wp50" 'BEGIN{printf "%.2f", (b>0)?a/b:0}')" \
    "daemon CPU $(awk -v c=$((c1 - c0)) -v t="$ticks" -v r="$req" 'BEGIN{printf "%.0f", c/t*1e6/r}') us/request" \
    "daemon RSS $(rss_mb) MB"
done
