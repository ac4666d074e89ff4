#!/usr/bin/env bash
# The dynamic symbols that the installed libtarnova defines are exactly the
# functions and objects declared in the installed public headers, and every
# header's declarations are reachable from the umbrella <tarnova/tarnova.h>.
# The declarations come from the compiler's syntax tree of the headers.
# Usage: exports_test.sh <cmake> <build dir> <clang> <fipcode files: ON|OFF>
set -uo pipefail
cmake=$1 build=$2 clang=$3 fipcode_files=$4
source "$(dirname "$0")/install_common.sh"
include=$prefix/include
lib=$libdir/libtarnova.so
[ -f "$lib" ] || { fail "no $lib"; finish; }

# declared <header>: the functions and objects declared in include/tarnova.
declared() {
  "$clang" -x c -fsyntax-only -Xclang -ast-dump -fno-color-diagnostics -I"$include" "$1" 2>"$prefix/clang.log" |
    awk -v dir="$include/tarnova/" '
      /^[|`]-/ {
        # A location naming a file starts that file; later ones say "line:".
        if (match($0, /<[^<>:]*\.h:/)) f = substr($0, RSTART + 1, RLENGTH - 2)
        if (($1 == "|-FunctionDecl" || $1 == "`-FunctionDecl" || $1 == "|-VarDecl" || $1 == "`-VarDecl") &&
            index(f, dir) == 1 && $0 !~ / implicit / && $0 !~ /'\'' (static|inline)/) {
          s = $0; sub(/ '\''.*/, "", s); n = split(s, a, " "); print a[n]
        }
      }' | sort -u
  [ "${PIPESTATUS[0]}" -eq 0 ] || { cat "$prefix/clang.log"; fail "$1 does not compile on its own"; }
}

declared "$include/tarnova/tarnova.h" >"$prefix/umbrella.txt"
: >"$prefix/headers.txt"
for h in "$include"/tarnova/*.h; do
  declared "$h" >"$prefix/one.txt"
  missing=$(comm -23 "$prefix/one.txt" "$prefix/umbrella.txt")
  [ -z "$missing" ] || fail "$(basename "$h"): not reachable from tarnova/tarnova.h: $(echo $missing)"
  cat "$prefix/one.txt" >>"$prefix/headers.txt"
done
sort -u -o "$prefix/headers.txt" "$prefix/headers.txt"
# A library that reads its microcode from files holds no image.
if [ "$fipcode_files" = ON ]; then
  grep -v '^fipcod6_[135]_txt' "$prefix/headers.txt" >"$prefix/h.txt" && mv "$prefix/h.txt" "$prefix/headers.txt"
fi
[ "$(wc -l <"$prefix/headers.txt")" -gt 300 ] || fail "only $(wc -l <"$prefix/headers.txt") declarations found"

nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | sort -u >"$prefix/exported.txt"
extra=$(comm -23 "$prefix/exported.txt" "$prefix/headers.txt")
absent=$(comm -13 "$prefix/exported.txt" "$prefix/headers.txt")
[ -z "$extra" ] || fail "exported, declared in no public header: $(echo $extra)"
[ -z "$absent" ] || fail "declared in a public header, not exported: $(echo $absent)"
echo "$(wc -l <"$prefix/exported.txt") exported symbols, $(wc -l <"$prefix/headers.txt") declared"
finish
