# Sourced by the nginx measurement scripts that run the real daemon on the public rule set: a
# work directory removed on exit, the daemon on a demo configuration in rule-engine mode, nginx
# with or without the connector in front of a tiny upstream, and the wait until the daemon
# judges. The caller sets root, build, crs (absolute) and script (its name, for messages), and
# may set keep=1 to keep the work directory.

daemon=$build/cmd/vigild/kelvara-vigild
module=$(ls "$build"/modules/nginx_vigilcl_module/out/ngx_http_vigil_module_*.so 2>/dev/null | head -n1 || true)
[ -f "$module" ] || { echo "$script: no module under $build (build ngx_http_vigil_module)" >&2; exit 1; }
[ -x "$daemon" ] || { echo "$script: no daemon under $build (build kelvara-vigild)" >&2; exit 1; }

# shellcheck source=tests/nginx/nginx_front.sh
. "$root/tests/nginx/nginx_front.sh"

# start_daemon [WRAPPER...]: the daemon, run through the wrapper command if any, on the public
# rule set with its set-up file at its defaults -> sets $daemon_pid and $sock
start_daemon() {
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
  VIGILD_ROOT=$work/demo/root "$@" "$daemon" -f "$work/demo/vigild.conf" \
    -errors_log "$work/demo/log/errors.log" -access_log "$work/demo/log/access.log" &
  daemon_pid=$!
  pids+=($daemon_pid)
  sock=$work/demo/run/waf.sock
}

# start_nginx NAME WORKERS WITH_MODULE -> sets $port. A location without a name: the rule engine
# judges every request the connector sends; the upstream's own server is never sent.
start_nginx() {
  if [ "$3" = 1 ]; then
    start_nginx_front "$1" "$2" "$module" "$sock" '""' "waf_enabled off;"
  else
    start_nginx_front "$1" "$2" "" "" '""' ""
  fi
}

# wait_judging PORT: until a small injection through nginx with the connector is refused.
wait_judging() {
  local code=""
  for _ in $(seq 300); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/index.php?id=1%27%20OR%20%271%27=%271" || true)
    [ "$code" = 403 ] && return
    sleep 0.2
  done
  echo "$script: the rule set does not block through nginx ($code)" >&2
  exit 1
}

# daemon_mb FIELD: a memory field of the daemon's /proc status (VmRSS, VmHWM) in MB.
daemon_mb() { awk -v k="$1:" '$1==k {printf "%.0f", $2/1024}' "/proc/$daemon_pid/status"; }
