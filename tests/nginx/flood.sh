#!/usr/bin/env bash
# Whether one client address can starve the others, through nginx with the connector in front of
# the daemon running the public rule set (paranoia level 1), on loopback only, bounded in time:
#   - CLIENTS clients from 127.0.0.1 keep posting a hostile form of about 1 MB (1000 fields of
#     attack-looking tokens, plus id=1' OR '1'='1), each sending its next once the last is answered;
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
module=$(ls "$build"/modules/nginx_vigilcl_module/out/ngx_http_vigil_module_*.so 2>/dev/null | head -n1 || true)
daemon=$build/cmd/vigild/kelvara-vigild
[ -f "$module" ] || { echo "flood.sh: no module under $build (build ngx_http_vigil_module)" >&2; exit 1; }
[ -x "$daemon" ] || { echo "flood.sh: no daemon under $build (build kelvara-vigild)" >&2; exit 1; }

work=$(mktemp -d /tmp/vigil-flood-XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The daemon: demo configuration, rule-engine mode, the public rule set with its set-up file at
# its defaults.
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
VIGILD_ROOT=$work/demo/root prlimit --as="$(numfmt --from=iec "$as_limit")" -- \
  taskset -c "$cpus" "$daemon" -f "$work/demo/vigild.conf" \
  -errors_log "$work/demo/log/errors.log" -access_log "$work/demo/log/access.log" &
daemon_pid=$!
pids+=($daemon_pid)
sock=$work/demo/run/waf.sock

# nginx with the connector in front of a tiny upstream; every request reaches the rule engine.
port=$(free_port)
up=$(free_port)
dir=$work/nginx
mkdir -p "$dir/logs" "$dir/tmp"
chmod 0777 "$dir/tmp"
{
  echo "load_module $module;"
  echo "daemon off; master_process on; worker_processes 4; pid $dir/nginx.pid;"
  echo "error_log $dir/logs/error.log error;"
  [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;"
  echo "events { worker_connections 4096; }"
  echo "http { access_log off;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "${t}_temp_path $dir/tmp/$t;"; done
  echo "portcullis unix:$sock;"
  echo "upstream up { server 127.0.0.1:$up; keepalive 32; }"
  echo "server { listen 127.0.0.1:$port; location \"\" { proxy_pass http://up;"
  echo "  proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
  echo "server { listen 127.0.0.1:$up; waf_enabled off;"
  echo "  location / { return 200 \"ok\n\"; } } }"
} > "$dir/nginx.conf"
nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -f "$dir/nginx.pid" ] && break
  sleep 0.1
done
[ -f "$dir/nginx.pid" ] || { cat "$dir/logs/stdout.log" >&2; exit 1; }

# Wait until the daemon judges: the small injection is refused through nginx.
code=""
for _ in $(seq 300); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/index.php?id=1%27%20OR%20%271%27=%271" || true)
  [ "$code" = 403 ] && break
  sleep 0.2
done
[ "$code" = 403 ] || { echo "flood.sh: the rule set does not block through nginx ($code)" >&2; exit 1; }
mb() { awk -v k="$1:" '$1==k {printf "%.0f", $2/1024}' "/proc/$daemon_pid/status"; }
echo "daemon: CPUs $cpus, RSS with the rule set loaded, idle: $(mb VmRSS) MB"

python3 - "$port" "$clients" "$duration" "$once" <<'PY'
import http.client, random, sys, threading, time, urllib.parse
from collections import Counter

port, clients, duration, once = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "1"
tokens = ["select", "'", "(", "<script", "on", "=", "/*", "..", "/etc", "$(", "${", "eval", "exec"]
rng = random.Random(7)
fields = []
for i in range(1000):
    value = ""
    while len(urllib.parse.quote_plus(value)) < 990:
        value += rng.choice(tokens) + rng.choice([" ", "", "x", "1"])
    fields.append("f%d=%s" % (i, urllib.parse.quote_plus(value)))
fields.append("id=" + urllib.parse.quote_plus("1' OR '1'='1"))
body = "&".join(fields).encode()
assert len(body) <= 1 << 20, len(body)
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
  echo "daemon: alive, peak RSS $(mb VmHWM) MB, RSS now $(mb VmRSS) MB"
else
  echo "daemon: not running any more"
fi
dropped=$(grep -c "request dropped" "$work/demo/log/errors.log" || true)
echo "daemon: $dropped sampled 'request dropped' lines in the error log"
