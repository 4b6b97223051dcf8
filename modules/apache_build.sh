#!/usr/bin/env bash
# Builds one Apache httpd module against Debian's apache2-dev, with the compiler and flags that
# apxs reports for the installed Apache (never the sanitizer flags of the daemon build).
#   apache_build.sh <output.so> <module-name> <common-dir> <generated-pb-c-dir> <source.c>...
# The module's own sources are compiled together with the shared code in <common-dir>
# (vigil_waf.c, vigil_apache.c) and the generated waf.pb-c.c; <module-name> (vigilcl,
# portcullis) names the module record the shared code logs as. Symbols are hidden: a module
# exports its record alone (VIGIL_MODULE_EXPORT), so the two modules loaded into one Apache
# never bind to each other's copies of the shared code.
set -euo pipefail

out=$1
name=$2
common=$3
pbc=$4
shift 4
[ $# -gt 0 ] || { echo "apache_build.sh: no source given" >&2; exit 2; }

apxs=$(command -v apxs || command -v apxs2 || true)
[ -n "$apxs" ] || { echo "apache_build.sh: apxs not found (install apache2-dev)" >&2; exit 1; }
q() { "$apxs" -q "$1"; }

cc=$(q CC)
# shellcheck disable=SC2046
"$cc" $(q CFLAGS) $(q CPPFLAGS) $(q EXTRA_CPPFLAGS) -I"$(q INCLUDEDIR)" -I"$(q APR_INCLUDEDIR)" \
  -I"$common" -I"$pbc" -DVIGIL_APACHE_MODULE="$name" -Wall -Wextra -Werror -fPIC -fvisibility=hidden -shared \
  -Wl,-z,relro -Wl,-z,now -o "$out.tmp" "$@" "$common/vigil_waf.c" "$common/vigil_apache.c" \
  "$pbc/waf.pb-c.c" -lprotobuf-c
mv -f "$out.tmp" "$out"
