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

# The job count this build was given: -jN in MAKEFLAGS (a make runs us), else the -j of the
# nearest ninja or make above us (ninja without one runs its own default: processors + 2), else
# 1 for a run by hand.
jobs_given() {
  local flags pid=$PPID depth a i tool
  local -a argv
  for a in ${MAKEFLAGS:-}; do
    case $a in
      -j[0-9]*) echo "${a#-j}"; return ;;
    esac
  done
  for ((depth = 0; depth < 10 && pid > 1; depth++)); do
    [ -r "/proc/$pid/cmdline" ] || break
    mapfile -d '' -t argv < "/proc/$pid/cmdline"
    tool=${argv[0]##*/}
    if [ "$tool" = ninja ] || [ "$tool" = make ] || [ "$tool" = gmake ]; then
      for ((i = 1; i < ${#argv[@]}; i++)); do
        a=${argv[i]}
        case $a in
          -j | --jobs) [[ ${argv[i+1]:-} =~ ^[0-9]+$ ]] && { echo "${argv[i+1]}"; return; } ;;
          -j[0-9]*) echo "${a#-j}"; return ;;
          --jobs=[0-9]*) echo "${a#--jobs=}"; return ;;
        esac
      done
      if [ "$tool" = ninja ]; then
        flags=$(nproc)
        case $flags in
          0 | 1) echo 2 ;;
          2) echo 3 ;;
          *) echo $((flags + 2)) ;;
        esac
        return
      fi
    fi
    # The parent's pid is the field after the command name, which may hold blanks.
    flags=$(sed 's/^.*) //' "/proc/$pid/stat") || break
    pid=${flags#* }
    pid=${pid%% *}
  done
  echo 1
}
jobs=$(jobs_given)
# 0 means "no limit" to ninja; make wants a number.
[ "$jobs" -gt 0 ] 2>/dev/null || jobs=$(nproc)

# The modules compile the same shared sources: make's notes on the repeated rules are noise.
# nginx_visibility.mk keeps every module's symbols but its record to itself.
MAKEFLAGS= MFLAGS= make -s -C "$tree" -f objs/Makefile -f "$(dirname "$(readlink -f "$0")")/nginx_visibility.mk" \
  modules -j"$jobs" \
  2> >(grep -v -e 'overriding recipe for target' -e 'ignoring old recipe for target' >&2)
for d in "${moddirs[@]}"; do
  name=$(sed -n 's/^ngx_addon_name=//p' "$d/config")
  out=$outbase/$(basename "$d")/out
  mkdir -p "$out"
  cp -f "$tree/objs/$name.so" "$out/${name}_${version}.so.tmp"
  mv -f "$out/${name}_${version}.so.tmp" "$out/${name}_${version}.so"
done
