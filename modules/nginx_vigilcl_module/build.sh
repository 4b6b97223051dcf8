#!/usr/bin/env bash
# Builds ngx_http_vigil_module against Debian's nginx-dev tree.
#   build.sh <nginx-src> <build-tree> <generated-pb-c-dir> <output-dir>
# The nginx source tree is mirrored (symbolic links) into <build-tree> and configured there once
# with the distribution's configure flags, so the module's signature matches the installed nginx.
# Configure runs again only when its inputs change; later builds compile the module alone.
# The result is <output-dir>/ngx_http_vigil_module_<nginx version>.so, the name the daemon's
# module snippet loads.
set -euo pipefail

src=$1
tree=$2
pbc=$3
out=$4
moddir=$(cd "$(dirname "$0")" && pwd)

[ -f "$src/conf_flags" ] || { echo "build.sh: $src/conf_flags not found (install nginx-dev)" >&2; exit 1; }
# shellcheck disable=SC1091
source "$src/conf_flags"

version=$(sed -n 's/^#define NGINX_VERSION *"\(.*\)"/\1/p' "$src/src/core/nginx.h")
[ -n "$version" ] || { echo "build.sh: cannot read the nginx version" >&2; exit 1; }

key=$( { printf '%s\n' "${NGX_CONF_FLAGS[@]}" "$moddir" "$pbc" "$version"; cat "$moddir/config"; } | sha256sum | cut -d' ' -f1)
if [ ! -f "$tree/objs/Makefile" ] || [ "$(cat "$tree/.configure-key" 2>/dev/null)" != "$key" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  cp -rs "$src/." "$tree/"
  (
    cd "$tree"
    VIGIL_WAF_PBC_DIR=$pbc ./configure "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$moddir" \
      > configure.log 2>&1 || { cat configure.log >&2; exit 1; }
  )
  echo "$key" > "$tree/.configure-key"
fi

make -s -C "$tree" -f objs/Makefile modules -j2
mkdir -p "$out"
cp -f "$tree/objs/ngx_http_vigil_module.so" "$out/ngx_http_vigil_module_${version}.so.tmp"
mv -f "$out/ngx_http_vigil_module_${version}.so.tmp" "$out/ngx_http_vigil_module_${version}.so"
