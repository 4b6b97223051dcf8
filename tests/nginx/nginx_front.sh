# Sourced by the nginx measurement scripts: a work directory removed on exit (kept when the caller
# set keep=1), free loopback ports, and nginx started in front of a tiny upstream of its own. The
# caller sets script (its name, for the work directory's name and messages).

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

# start_nginx_front NAME WORKERS MODULE SOCKET LOCATION UPSTREAM_DIRECTIVES -> sets $port
#   MODULE: the module file to load ("" for none); SOCKET: the daemon's socket for `portcullis`
#   ("" for none); LOCATION: the front server's location that proxies to the upstream;
#   UPSTREAM_DIRECTIVES: extra directives of the upstream's own server block.
# Returns once nginx wrote its pid file (its sockets are bound) and had a moment to start workers.
start_nginx_front() {
  local name=$1 workers=$2 module_file=$3 sock=$4 location=$5 upstream_directives=$6
  local dir=$work/$1 up
  port=$(free_port)
  up=$(free_port)
  mkdir -p "$dir/logs" "$dir/tmp"
  chmod 0777 "$dir/tmp"
  {
    [ -n "$module_file" ] && echo "load_module $module_file;"
    echo "daemon off; master_process on; worker_processes $workers; pid $dir/nginx.pid;"
    echo "error_log $dir/logs/error.log error;"
    [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;"
    echo "events { worker_connections 4096; }"
    echo "http { access_log off;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "${t}_temp_path $dir/tmp/$t;"; done
    [ -n "$sock" ] && echo "portcullis unix:$sock;"
    echo "upstream up { server 127.0.0.1:$up; keepalive 32; }"
    echo "server { listen 127.0.0.1:$port; location $location { proxy_pass http://up;"
    echo "  proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
    echo "server { listen 127.0.0.1:$up; $upstream_directives"
    echo "  location / { return 200 \"ok\n\"; } } }"
  } > "$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    [ -f "$dir/nginx.pid" ] && break
    sleep 0.1
  done
  [ -f "$dir/nginx.pid" ] || { echo "$script: nginx $name did not start:" >&2; cat "$dir/logs/stdout.log" >&2; exit 1; }
  sleep 0.3
}
