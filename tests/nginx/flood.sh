#!/usr/bin/env bash
# Whether one client address can starve the others, through nginx with the connector in front of
# the daemon running the public rule set (paranoia level 1), on loopback only, bounded in time:
#   - CLIENTS clients from 127.0.0.1 keep posting a hostile form of about 1 MB (1000 fields of
#     attack-looking tokens, plus id=1' OR '1'='1: the form of the benchmarks and tests,
#     tests/support/hostile_form.h), each sending its next once the last is answered;
#   - one client bound to 127.0.0.2 sends GET /index.php?id=1' OR '1'='1 every 100 ms.
# Prints how many of the latter were refused (403) and how many passed, the answers the flood got,
# and the daemon's peak resident memory (VmHWM) and whether it is still alive.
# With -o each flood client posts once (CLIENTS hostile requests at once) and there is no other
# client. The daemon runs with -c CPUS as its CPU set (its worker count) and -m as its address
# space limit, so that a costly engine cannot take the machine's memory. -k keeps the logs.
#
#   flood.sh [-b BUILD_DIR] [-d SECONDS] [-n CLIENTS] [-C CRS_DIR] [-c CPUS] [-m BYTES] [-o] [-k]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
duration=20
clients=32
crs=$root/../shared/crs
cpus=0-3
as_limit=6G
once=0
keep=0
while getopts "b:d:n:C:c:m:ok" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    d) duration=$OPTARG ;;
    n) clients=$OPTARG ;;
    C) crs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    m) as_limit=$OPTARG ;;
    o) once=1 ;;
    k) keep=1 ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
[ "$duration" -le 120 ] || { echo "flood.sh: at most 120 s per run" >&2; exit 2; }
[ -f "$crs/crs-setup.conf.example" ] || { echo "flood.sh: no rule set in $crs (-C)" >&2; exit 1; }
crs=$(realpath "$crs")
form=$build/tests/nginx/vigil_hostile_form
[ -x "$form" ] || { echo "flood.sh: no $form (build vigil_hostile_form)" >&2; exit 1; }
script=flood.sh
# shellcheck source=tests/nginx/crs_daemon.sh
. "$root/tests/nginx/crs_daemon.sh"
start_daemon prlimit --as="$(numfmt --from=iec "$as_limit")" -- taskset -c "$cpus"
start_nginx nginx 4 1
wait_judging "$port"
echo "daemon: CPUs $cpus, RSS with the rule set loaded, idle: $(daemon_mb VmRSS) MB"

"$form" > "$work/hostile.form"
python3 - "$port" "$clients" "$duration" "$once" "$work/hostile.form" <<'PY'
import http.client, sys, threading, time
from collections import Counter

port, clients, duration, once = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "1"
with open(sys.argv[5], "rb") as f:
    body = f.read()
headers = {"Content-Type": "application/x-www-form-urlencoded", "User-Agent": "Mozilla/5.0"}
lock = threading.Lock()
flood, victim = Counter(), Counter()
victim_ms = []
stop = time.monotonic() + duration

def request(method, path, data, source):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        r.read()
        return str(r.status)
    except Exception as e:  # a refused or reset connection counts as what it is
        return type(e).__name__
    finally:
        c.close()

def flooder():
    while True:
        status = request("POST", "/index.php", body, "127.0.0.1")
        with lock:
            flood[status] += 1
        if once or time.monotonic() >= stop:
            return

def probe():
    t0 = time.monotonic()
    status = request("GET", "/index.php?id=1%27%20OR%20%271%27=%271", None, "127.0.0.2")
    with lock:
        victim[status] += 1
        victim_ms.append((time.monotonic() - t0) * 1000)

threads = [threading.Thread(target=flooder) for _ in range(clients)]
for t in threads:
    t.start()
probes = []
if not once:
    time.sleep(1)  # the flood first fills the daemon's queue
    next_at = time.monotonic()
    while next_at < stop:
        p = threading.Thread(target=probe)
        p.start()
        probes.append(p)
        next_at += 0.1
        time.sleep(max(0, next_at - time.monotonic()))
for t in threads + probes:
    t.join()
# After the flood, a request is judged at once: no backlog of requests nobody waits for.
t0 = time.monotonic()
after = request("GET", "/index.php?id=1%27%20OR%20%271%27=%271", None, "127.0.0.1")
after_ms = (time.monotonic() - t0) * 1000

def fmt(c):
    return ", ".join("%s: %d" % kv for kv in sorted(c.items())) or "none"
print("flood: %d clients from 127.0.0.1, %d-byte bodies, %d requests: %s"
      % (clients, len(body), sum(flood.values()), fmt(flood)))
if not once:
    ms = sorted(victim_ms)
    print("127.0.0.2 injection every 100 ms: %d sent, refused (403) %d, passed (200) %d; %s; "
          "latency p50 %.0f ms, max %.0f ms"
          % (len(ms), victim["403"], victim["200"], fmt(victim), ms[len(ms) // 2], ms[-1]))
print("right after the flood, the injection from 127.0.0.1: %s in %.0f ms" % (after, after_ms))
PY
if kill -0 "$daemon_pid" 2>/dev/null; then
  echo "daemon: alive, peak RSS $(daemon_mb VmHWM) MB, RSS now $(daemon_mb VmRSS) MB"
else
  echo "daemon: not running any more"
fi
dropped=$(grep -c "request dropped" "$work/demo/log/errors.log" || true)
echo "daemon: $dropped sampled 'request dropped' lines in the error log"
