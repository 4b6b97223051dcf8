# Sourced by the nginx measurement scripts that run the real daemon on the public rule set: a
# work directory removed on exit, the daemon on a demo configuration in rule-engine mode, nginx
# with or without the connector in front of a tiny upstream, and the wait until the daemon
# judges. The caller sets root, build, crs (absolute) and script (its name, for messages), and
# may set keep=1 to keep the work directory.

daemon=$build/cmd/vigild/kelvara-vigild
module=$(ls "$build"/modules/nginx_vigilcl_module/out/ngx_http_vigil_module_*.so 2>/dev/null | head -n1 || true)
[ -f "$module" ] || { echo "$script: no module under $build (build ngx_http_vigil_module)" >&2; exit 1; }
[ -x "$daemon" ] || { echo "$script: no daemon under $build (build kelvara-vigild)" >&2; exit 1; }

work=$(mktemp -d "/tmp/vigil-${script%.sh}-XXXXXX")
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${keep:-0}" = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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
