#!/usr/bin/env bash
# Runs scripts/run on a built tree, twice at once and against a busy port, and stops it with
# SIGTERM. Usage: run_test.sh <source dir> <build dir>
set -uo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/vigil-demo-test.XXXXXX)
chmod 0755 "$work"  # Apache's workers run as nobody and reach the demo's files through it
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
not() { ! "$@"; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
# Waits (at most $2 tenths of a second) until the file holds the text.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do grep -qF -- "$3" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Waits (at most 60 s: the daemon starts slowly under the sanitizers) for a socket file.
wait_for_socket() {
  local i
  for ((i = 0; i < 600; i++)); do [ -S "$1" ] && return 0; sleep 0.1; done
  return 1
}
# Waits (at most 20 s) until the process has ended.
wait_gone() {
  local i
  for ((i = 0; i < 200; i++)); do alive "$1" || return 0; sleep 0.1; done
  return 1
}

# Whether a daemon runs on this configuration file (its pid file is gone once it stopped).
daemon_on() {
  local f
  for f in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' 2>/dev/null <"$f" | grep -q "^[^ ]*kelvara-vigild -f $1 " && return 0
  done
  return 1
}

# Three ports nobody listens on (nginx takes the port and the next one for its upstream; the
# first demo also starts Apache on the third when the Apache module is built).
port=
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 20000))
  if ! listening "$p" && ! listening $((p + 1)) && ! listening $((p + 2)); then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port"; exit 1; }
apache_port=$((port + 2))
with_apache=0
[ -f "$build/modules/mod_vigilcl/mod_vigilcl.so" ] && [ -x /usr/sbin/apache2 ] && with_apache=1

run_demo() {  # run_demo <demo dir> <port> <output file> [with Apache]
  VIGIL_DEMO_DIR=$1 VIGIL_RUN_BUILD_DIR=$build VIGIL_NGINX_PORT=$2 VIGIL_DEMO_LOG2STDOUT=0 \
    VIGIL_DEMO_APACHE=${4:-0} VIGIL_APACHE_PORT=$apache_port "$src/scripts/run" >"$3" 2>&1 &
  pids+=($!)
}

demo=$work/demo
run_demo "$demo" "$port" "$work/first.txt" "$with_apache"
first=${pids[-1]}
announced=no
for _ in $(seq 1 1800); do
  if grep -qF "demo: nginx on 127.0.0.1:$port" "$work/first.txt"; then
    # The line is printed once nginx accepts connections, not before.
    listening "$port" && announced=yes
    break
  fi
  alive "$first" || break
  sleep 0.05
done
check "nginx announced once it listens" [ "$announced" = yes ]
[ "$announced" = yes ] || { sed 's/^/  /' "$work/first.txt"; exit 1; }
daemon=$(cat "$demo/run/vigild.pid")
nginx=$(cat "$demo/nginx/nginx.pid")
# The demo daemon manages no web server of the host: once it serves (its pass has managed the
# web-server integration), its log holds no ERROR line.
check "demo daemon serves" wait_for_socket "$demo/run/waf.sock"
check "demo start logs no ERROR" not grep -F " ERROR: " "$demo/log/kelvara-vigild.log"
apache=
if [ "$with_apache" = 1 ]; then
  check "Apache announced once it listens" \
    wait_for "$work/first.txt" 300 "demo: Apache on 127.0.0.1:$apache_port"
  check "Apache listens" listening "$apache_port"
  apache=$(cat "$demo/apache/run/apache2.pid" 2>/dev/null)
  # Through Apache and the connector: a clean request reaches the application, the rule engine
  # refuses an attack, a body arrives whole.
  curl -s -o "$work/clean.txt" "http://127.0.0.1:$apache_port/index.php?id=5"
  check "Apache: clean request reaches the application" \
    grep -qF "GET /index.php?id=5 (0 body bytes)" "$work/clean.txt"
  # Until the daemon serves its WAF socket, requests pass unchecked (fail open): ask until the
  # rule engine answers, at most 60 s (the daemon starts slowly under the sanitizers).
  attack_refused() {
    local i
    for ((i = 0; i < 300; i++)); do
      [ "$(curl -s -o /dev/null -w '%{http_code}' \
        "http://127.0.0.1:$apache_port/index.php?id=1%27%20OR%20%271%27=%271")" = 403 ] && return 0
      sleep 0.2
    done
    return 1
  }
  check "Apache: attack refused" attack_refused
  head -c 20000 /dev/zero | tr '\0' x >"$work/body"
  curl -s --data-binary @"$work/body" -o "$work/post.txt" "http://127.0.0.1:$apache_port/api/upload"
  check "Apache: POST body reaches the application" \
    grep -qF "POST /api/upload (20000 body bytes)" "$work/post.txt"
fi

# A second demo in the same directory refuses and names the first.
VIGIL_DEMO_DIR=$demo VIGIL_RUN_BUILD_DIR=$build VIGIL_NGINX_PORT=$port "$src/scripts/run" \
  >"$work/second.txt" 2>&1
check "second demo refused" [ $? -eq 1 ]
check "second demo names the first" grep -qF "already running (scripts/run, process $first)" \
  "$work/second.txt"
check "first daemon untouched" alive "$daemon"

# Another demo directory on the busy port: nginx's failure is shown and its daemon stopped.
run_demo "$work/other" "$port" "$work/busy.txt"
busy=${pids[-1]}
check "busy port: demo ends" wait_gone "$busy"
alive "$busy" && kill -TERM "$busy"
wait "$busy"
check "busy port: non-zero status" [ $? -ne 0 ]
check "busy port: nginx failure shown" grep -qF "demo: nginx did not start on 127.0.0.1:$port" \
  "$work/busy.txt"
check "busy port: nginx's reason shown" grep -qi "address already in use" "$work/busy.txt"
check "busy port: its daemon stopped" not daemon_on "$work/other/vigild.conf"

# SIGTERM to scripts/run stops the daemon and nginx.
kill -TERM "$first"
check "first demo ends on SIGTERM" wait_gone "$first"
check "daemon stopped" wait_gone "$daemon"
check "nginx stopped" wait_gone "$nginx"
[ -n "$apache" ] && check "Apache stopped" wait_gone "$apache"
check "port released" not listening "$port"
[ "$with_apache" = 1 ] && check "Apache's port released" not listening "$apache_port"

if [ "$failures" -ne 0 ]; then
  for f in first second busy clean post; do echo "--- $f"; sed 's/^/  /' "$work/$f.txt" 2>/dev/null; done
  [ -n "$apache" ] && tail -n 20 "$demo/apache/logs/error.log"
  exit 1
fi
