#!/usr/bin/env bash
# Runs Debian's Apache 2.4 in the foreground with the WAF connector (mod_vigilcl) on
# 127.0.0.1:8090, from a private server root. A small CGI script stands in for the application:
# it answers every request with one line naming its method, URI and body length. The connector
# sends the requests that look dynamic to the daemon's WAF socket (POST, PUT, DELETE and PATCH;
# paths ending in "/"; scripts such as .php; paths starting /api/, /login, /admin, ...) with
# their bodies; static-looking requests go straight to the script. Everything fails open while
# the daemon is down. Stop with Ctrl-C (or SIGTERM).
#
#   demo.sh [-p PORT] [-s WAF_SOCKET] [-m MODULE_SO] [-d DIR]
#
# Defaults (each also taken from the environment):
#   VIGIL_APACHE_PORT    8090
#   VIGIL_WAF_SOCKET     build/demo/run/waf.sock (the socket of scripts/run's daemon)
#   VIGIL_APACHE_MODULE  the newest build/*/modules/mod_vigilcl/mod_vigilcl.so
#   VIGIL_APACHE_DIR     build/demo/apache (server root: apache2.conf, logs/error.log, tmp/)
#
# Try:  curl -i 'http://127.0.0.1:8090/index.php?id=5'                      -> 200 from the script
#       curl -i "http://127.0.0.1:8090/index.php?id=1%27%20OR%20%271%27=%271" -> 403 from the rules
#       curl -i --data-binary @/etc/services http://127.0.0.1:8090/api/upload -> 200, whole body
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

port=${VIGIL_APACHE_PORT:-8090}
sock=${VIGIL_WAF_SOCKET:-$root/build/demo/run/waf.sock}
module=${VIGIL_APACHE_MODULE:-}
dir=${VIGIL_APACHE_DIR:-$root/build/demo/apache}
while getopts "p:s:m:d:" opt; do
  case $opt in
    p) port=$OPTARG ;;
    s) sock=$OPTARG ;;
    m) module=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done

if [ -z "$module" ]; then
  module=$(ls -t "$root"/build/*/modules/mod_vigilcl/mod_vigilcl.so 2>/dev/null | head -n1 || true)
fi
if [ -z "$module" ] || [ ! -f "$module" ]; then
  echo "demo.sh: module not found; build the target mod_vigilcl or pass -m" >&2
  exit 1
fi
apache=$(command -v apache2 || echo /usr/sbin/apache2)
[ -x "$apache" ] || { echo "demo.sh: apache2 not installed (scripts/install-deps)" >&2; exit 1; }

mkdir -p "$dir/logs" "$dir/run" "$dir/tmp" "$dir/cgi-bin"
module=$(realpath "$module")
sock=$(realpath -m "$sock")
dir=$(realpath "$dir")
# The workers run unprivileged: they read the script and write request-body files into tmp
# (the daemon refuses body files owned by root).
chmod 0755 "$dir" "$dir/cgi-bin"
chmod 0777 "$dir/tmp"
rm -f "$dir/run/apache2.pid"
user_lines=""
if [ "$(id -u)" -eq 0 ]; then
  user_lines=$'User nobody\nGroup nogroup'
fi

cat >"$dir/cgi-bin/app.cgi" <<'SCRIPT'
#!/bin/sh
length=$(wc -c | tr -d ' ')
printf 'Content-Type: text/plain\r\n\r\n'
printf 'hello from the application: %s %s (%s body bytes)\n' "$REQUEST_METHOD" "$REQUEST_URI" "$length"
SCRIPT
chmod 0755 "$dir/cgi-bin/app.cgi"

mods=/usr/lib/apache2/modules
cat >"$dir/apache2.conf" <<CONF
ServerRoot "$dir"
ServerName localhost
Listen 127.0.0.1:$port
PidFile $dir/run/apache2.pid
DefaultRuntimeDir $dir/run
Mutex file:$dir/run default
$user_lines
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule mime_module $mods/mod_mime.so
LoadModule alias_module $mods/mod_alias.so
LoadModule cgid_module $mods/mod_cgid.so
# The connector takes the request's UNIQUE_ID as the exchange's id.
LoadModule unique_id_module $mods/mod_unique_id.so
LoadModule vigilcl_module $module
VigildSocketPath $sock

StartServers 1
ServerLimit 1
ThreadsPerChild 16
MaxRequestWorkers 16
MinSpareThreads 1
MaxSpareThreads 16
ErrorLog $dir/logs/error.log
LogLevel warn vigilcl:info
CustomLog $dir/logs/access.log "%h \"%r\" %>s %b %{UNIQUE_ID}e"
TypesConfig /etc/mime.types
ScriptSock $dir/run/cgid.sock
DocumentRoot $dir/cgi-bin
ScriptAliasMatch "^/" "$dir/cgi-bin/app.cgi"
<Directory "/">
  AllowOverride None
</Directory>
<Directory "$dir/cgi-bin">
  Require all granted
</Directory>
CONF

echo "demo: Apache on http://127.0.0.1:$port, WAF socket $sock"
echo "demo: module $module"
echo "demo: error log $dir/logs/error.log"
# TMPDIR: where the connector keeps request bodies that outgrow memory.
export TMPDIR=$dir/tmp
exec "$apache" -d "$dir" -f "$dir/apache2.conf" -DFOREGROUND
