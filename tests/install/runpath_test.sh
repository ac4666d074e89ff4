#!/usr/bin/env bash
# The RUNPATH (and RPATH) of every program and shared library, built and
# installed: no empty element and none relative to the current directory
# ($ORIGIN forms are fine); installed libraries carry $ORIGIN and installed
# programs $ORIGIN/../<libdir>.
# Usage: runpath_test.sh <cmake> <build dir>
set -uo pipefail
cmake=$1 build=$2
source "$(dirname "$0")/install_common.sh"

# check_paths <file>: the search path elements of one ELF file.
check_paths() {
  local file=$1 line paths element
  while IFS= read -r line; do
    paths=${line#*[}
    paths=${paths%]}
    # An empty element: a leading or trailing ':' or '::'; an empty list too.
    if [ -z "$paths" ] || [[ "$paths" == :* || "$paths" == *: || "$paths" == *::* ]]; then
      fail "$file: empty element in [$paths]"
    fi
    IFS=: read -ra elements <<<"$paths"
    for element in "${elements[@]}"; do
      case $element in
        '' | /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *) fail "$file: element \"$element\" is relative to the current directory" ;;
      esac
    done
    echo "$paths"
  done < <(readelf -d "$file" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)')
}

elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }

checked=0
while IFS= read -r -d '' f; do
  elf "$f" || continue
  readelf -h "$f" 2>/dev/null | grep -qE 'Type: +(EXEC|DYN)' || continue
  check_paths "$f" >/dev/null
  checked=$((checked + 1))
done < <(find "$build" "$prefix" -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)
[ "$checked" -gt 10 ] || fail "only $checked binaries found under $build and $prefix"
echo "checked $checked binaries"

# The installed shapes.
relative_libdir=${libdir#"$prefix"/}
for f in "$libdir"/libtarnova.so "$libdir"/libfiphost_client.so; do
  [ "$(check_paths "$f")" = '$ORIGIN' ] || fail "$f: RUNPATH [$(check_paths "$f")], want [\$ORIGIN]"
done
for f in "$prefix"/bin/* "$prefix"/sbin/fipdrv; do
  [ "$(check_paths "$f")" = "\$ORIGIN/../$relative_libdir" ] ||
    fail "$f: RUNPATH [$(check_paths "$f")], want [\$ORIGIN/../$relative_libdir]"
done
[ -x "$prefix/sbin/fipdrv" ] && [ -x "$prefix/bin/tarnova_rawframe" ] || fail "programs not installed"
finish
