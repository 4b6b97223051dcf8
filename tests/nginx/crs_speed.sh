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
command -v wrk >/dev/null || { echo "crs_speed.sh: wrk not installed" >&2; exit 1; }
script=crs_speed.sh
# shellcheck source=tests/nginx/crs_daemon.sh
. "$root/tests/nginx/crs_daemon.sh"
start_daemon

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
rss_mb() { daemon_mb VmRSS; }

# Wait until the daemon judges: a request through nginx with the module is answered.
start_nginx probe 1 1
wait_judging "$port"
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
