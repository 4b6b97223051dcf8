#!/usr/bin/env bash
# Builds the nginx modules against Debian's nginx-dev tree.
#   nginx_build.sh <nginx-src> <build-tree> <generated-pb-c-dir> <output-base> <module-dir>...
# The nginx source tree is mirrored (symbolic links) into <build-tree> and configured there once
# with the distribution's configure flags and every module directory as a dynamic module, so the
# modules' signature matches the installed nginx. Configure runs again only when its inputs
# change; later builds compile the modules alone. Each result is
# <output-base>/<module directory name>/out/<module name>_<nginx version>.so, the name the
# daemon's module snippet loads.
set -euo pipefail

src=$1
tree=$2
pbc=$3
outbase=$4
shift 4
moddirs=("$@")
[ ${#moddirs[@]} -gt 0 ] || { echo "nginx_build.sh: no module directory given" >&2; exit 2; }

[ -f "$src/conf_flags" ] || { echo "nginx_build.sh: $src/conf_flags not found (install nginx-dev)" >&2; exit 1; }
# shellcheck disable=SC1091
source "$src/conf_flags"

version=$(sed -n 's/^#define NGINX_VERSION *"\(.*\)"/\1/p' "$src/src/core/nginx.h")
[ -n "$version" ] || { echo "nginx_build.sh: cannot read the nginx version" >&2; exit 1; }

add_args=()
for d in "${moddirs[@]}"; do add_args+=("--add-dynamic-module=$d"); done

key=$( { printf '%s\n' "${NGX_CONF_FLAGS[@]}" "${moddirs[@]}" "$pbc" "$version";
         for d in "${moddirs[@]}"; do cat "$d/config"; done; } | sha256sum | cut -d' ' -f1)
if [ ! -f "$tree/objs/Makefile" ] || [ "$(cat "$tree/.configure-key" 2>/dev/null)" != "$key" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  cp -rs "$src/." "$tree/"
  (
    cd "$tree"
    VIGIL_WAF_PBC_DIR=$pbc ./configure "${NGX_CONF_FLAGS[@]}" "${add_args[@]}" \
      > configure.log 2>&1 || { cat configure.log >&2; exit 1; }
  )
  echo "$key" > "$tree/.configure-key"
fi

# The modules compile the same shared sources: make's notes on the repeated rules are noise.
# nginx_visibility.mk keeps every module's symbols but its record to itself.
make -s -C "$tree" -f objs/Makefile -f "$(dirname "$(readlink -f "$0")")/nginx_visibility.mk" \
  modules -j2 \
  2> >(grep -v -e 'overriding recipe for target' -e 'ignoring old recipe for target' >&2)
for d in "${moddirs[@]}"; do
  name=$(sed -n 's/^ngx_addon_name=//p' "$d/config")
  out=$outbase/$(basename "$d")/out
  mkdir -p "$out"
  cp -f "$tree/objs/$name.so" "$out/${name}_${version}.so.tmp"
  mv -f "$out/${name}_${version}.so.tmp" "$out/${name}_${version}.so"
done
