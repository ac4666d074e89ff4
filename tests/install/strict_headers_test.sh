#!/usr/bin/env bash
# The installed public headers under strict compilers: <tarnova/tarnova.h> alone,
# and every installed header on its own, compile without a warning with
# -Wall -Wextra -Werror -pedantic as C99, C11, C++17 and C++20, with gcc and
# with clang, taking only the include flags of pkg-config.
# Usage: strict_headers_test.sh <cmake> <build dir> <gcc> <g++> <clang> <clang++>
set -uo pipefail
cmake=$1 build=$2 gcc=$3 gxx=$4 clang=$5 clangxx=$6
source "$(dirname "$0")/install_common.sh"
unset LD_LIBRARY_PATH LD_PRELOAD

export PKG_CONFIG_PATH=$(dirname "$pc")
cflags=$(pkg-config --cflags tarnova) || { fail "pkg-config"; finish; }
for tool in "$gcc" "$gxx" "$clang" "$clangxx"; do
  command -v "$tool" >/dev/null || fail "compiler $tool not found"
done
finish

headers=()
for h in "$prefix"/include/tarnova/*.h; do [ "${h##*/}" = tarnova.h ] || headers+=("${h##*/}"); done
[ "${#headers[@]}" -gt 0 ] || { fail "no headers installed under $prefix/include/tarnova"; finish; }

src=$prefix/strict
mkdir -p "$src"
# compile <compiler> <language> <standard> <header>
compile() {
  local file=$src/${4%.h}.$2
  printf '#include <tarnova/%s>\nint tarnova_strict_check(void) { return 0; }\n' "$4" >"$file"
  # shellcheck disable=SC2086
  if "$1" -x "$2" -std="$3" -Wall -Wextra -Werror -pedantic -fsyntax-only $cflags "$file" 2>"$src/log"; then
    return 0
  fi
  cat "$src/log" >&2
  fail "<tarnova/$4> with $1 -std=$3"
}

checked=0
for std in c99 c11; do
  for cc in "$gcc" "$clang"; do
    compile "$cc" c "$std" tarnova.h && checked=$((checked + 1))
    for h in "${headers[@]}"; do compile "$cc" c "$std" "$h"; done
  done
done
for std in c++17 c++20; do
  for cxx in "$gxx" "$clangxx"; do
    compile "$cxx" c++ "$std" tarnova.h && checked=$((checked + 1))
    for h in "${headers[@]}"; do compile "$cxx" c++ "$std" "$h"; done
  done
done
[ "$checked" -eq 8 ] && echo "ok   <tarnova/tarnova.h> under 2 compilers x 4 standards, ${#headers[@]} other headers alone"
finish
