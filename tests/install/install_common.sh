# Sourced by the install tests: installs the build tree into a temporary prefix.
# Needs $cmake and $build; sets $prefix and $libdir (removed on exit), and
# fail() counts a failed check.
prefix=$(mktemp -d /tmp/tninstXXXXXX) || exit 1
trap 'rm -rf "$prefix"' EXIT
# Also when this script is killed: a guard in a session of its own (no child
# of this script) removes the prefix once every holder of its pipe has ended.
exec {prefix_guard}> >(exec setsid -f sh -c 'cat >/dev/null; sleep 0.2; rm -rf -- "$1"' sh "$prefix" >/dev/null 2>&1)
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }
finish() { [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }; }

if ! "$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
  cat "$prefix/install.log"; echo "FAIL cmake --install"; exit 1
fi
pc=$(find "$prefix" -name tarnova.pc | head -1)
[ -n "$pc" ] || { echo "FAIL no tarnova.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
