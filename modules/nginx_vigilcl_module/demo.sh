#!/usr/bin/env bash
# Runs Debian's nginx in the foreground with the WAF connector on 127.0.0.1:8080, in front of a
# tiny upstream (a second server block on the next port that answers every request with one
# line of text). The connector sends the requests that look dynamic to the daemon's WAF socket:
# POST, PUT, DELETE and PATCH; paths ending in "/"; paths with "../" or "/.."; scripts (.php,
# .cgi, .jsp, .asp(x), .pl, .py, .rb, .do, .action), also with path info (/index.php/x.css);
# query strings with three or more "&"; and paths starting /api/, /login, /admin, /logout,
# /session or /auth. Other requests (static files) go straight to the upstream. The daemon's rule engine judges every request it is sent.
# Everything fails open while the daemon is down. Stop with Ctrl-C.
#
#   demo.sh [-p PORT] [-s WAF_SOCKET] [-m MODULE_SO] [-d DIR]
#
# Defaults (each also taken from the environment):
#   VIGIL_NGINX_PORT     8080
#   VIGIL_WAF_SOCKET     build/demo/run/waf.sock (the socket of scripts/run's daemon)
#   VIGIL_NGINX_MODULE   the newest build/*/modules/nginx_vigilcl_module/out/ngx_http_vigil_module_*.so
#   VIGIL_NGINX_DIR      build/demo/nginx (prefix, configuration, logs/error.log, temp files)
#
# Try:  curl -i 'http://127.0.0.1:8080/index.php?id=5'                      -> 200 from the upstream
#       curl -i "http://127.0.0.1:8080/index.php?id=1%27%20OR%20%271%27=%271" -> 403 from the rules
#       curl -i "http://127.0.0.1:8080/login?id=1%27%20OR%20%271%27=%271"     -> 403 as well
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

port=${VIGIL_NGINX_PORT:-8080}
sock=${VIGIL_WAF_SOCKET:-$root/build/demo/run/waf.sock}
module=${VIGIL_NGINX_MODULE:-}
dir=${VIGIL_NGINX_DIR:-$root/build/demo/nginx}
while getopts "p:s:m:d:" opt; do
  case $opt in
    p) port=$OPTARG ;;
    s) sock=$OPTARG ;;
    m) module=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) sed -n '2,21p' "$0" >&2; exit 2 ;;
  esac
done
upstream_port=$((port + 1))

if [ -z "$module" ]; then
  module=$(ls -t "$root"/build/*/modules/nginx_vigilcl_module/out/ngx_http_vigil_module_*.so \
    2>/dev/null | head -n1 || true)
fi
if [ -z "$module" ] || [ ! -f "$module" ]; then
  echo "demo.sh: module not found; build the target ngx_http_vigil_module or pass -m" >&2
  exit 1
fi

mkdir -p "$dir/logs" "$dir/tmp"
# nginx reads relative paths against its prefix: make every path absolute.
module=$(realpath "$module")
sock=$(realpath -m "$sock")
dir=$(realpath "$dir")
chmod 0755 "$dir"
chmod 0777 "$dir/tmp"
user_line=""
if [ "$(id -u)" -eq 0 ]; then
  # Workers never run as root: the daemon refuses request-body files owned by root.
  user_line="user nobody nogroup;"
fi

cat > "$dir/nginx.conf" <<CONF
load_module $module;
daemon off;
master_process on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log info;
$user_line
events { worker_connections 1024; }
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;

  portcullis unix:$sock;

  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    # The daemon applies its rule engine by the location that serves a request: a location
    # named by a path only to the file it names, one named by a regular expression only to
    # scripts, and every request when the location has no name. This prefix location without
    # a name matches every path, so every request the connector sends is judged.
    location "" {
      proxy_pass http://127.0.0.1:$upstream_port;
      proxy_set_header Host \$host;
    }
  }

  # The tiny upstream.
  server {
    listen 127.0.0.1:$upstream_port;
    waf_enabled off;
    location / {
      default_type text/plain;
      return 200 "hello from the upstream: \$request_method \$request_uri\n";
    }
  }
}
CONF

echo "demo: nginx on http://127.0.0.1:$port (upstream 127.0.0.1:$upstream_port), WAF socket $sock"
echo "demo: module $module"
echo "demo: error log $dir/logs/error.log"
exec nginx -p "$dir" -c "$dir/nginx.conf"
