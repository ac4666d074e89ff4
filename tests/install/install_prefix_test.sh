#!/usr/bin/env bash
# The installed tree from a temporary prefix, as a user of the library sees it:
# an application built outside the source tree with only the flags of
# pkg-config and -Wl,-rpath,<prefix>/<libdir> runs without LD_LIBRARY_PATH and
# reaches the installed fipdrv; the installed programs start from the prefix.
# Usage: install_prefix_test.sh <cmake> <build dir> <C compiler> <C++ compiler> [compile flags...]
set -uo pipefail
cmake=$1 build=$2 cc=$3 cxx=$4
shift 4
extra_flags=("$@")
source "$(dirname "$0")/install_common.sh"
unset LD_LIBRARY_PATH LD_PRELOAD

# pkg-config hands out the prefix the tree was installed into.
export PKG_CONFIG_PATH=$(dirname "$pc")
cflags=$(pkg-config --cflags tarnova) && libs=$(pkg-config --libs tarnova) || { fail "pkg-config"; finish; }
[ "$(pkg-config --variable=includedir tarnova | xargs realpath)" = "$(realpath "$prefix/include")" ] ||
  fail "includedir $(pkg-config --variable=includedir tarnova) is not under $prefix"
[ "$(pkg-config --variable=libdir tarnova | xargs realpath)" = "$(realpath "$libdir")" ] ||
  fail "libdir $(pkg-config --variable=libdir tarnova) is not $libdir"

# Only the umbrella header: MsToTSlot (conversion.h) and the TN_ functions.
app=$prefix/app
mkdir -p "$app"
cat >"$app/app.c" <<'C'
#include <stdio.h>
#include <tarnova/tarnova.h>
int main(void)
{
    uint8_t n = 0;
    uint32_t status = TN_GET_DEVICES_NUMBER(&n);
    printf("devices %u status %s\n", (unsigned)n, GET_VTL_ERROR(status));
    printf("slots %u\n", (unsigned)MsToTSlot(2, 0, 10));
    return status == 0 ? 0 : 1;
}
C
cp "$app/app.c" "$app/app.cpp"
# shellcheck disable=SC2086
"$cc" -Wall -Werror "${extra_flags[@]}" -o "$app/app_c" "$app/app.c" $cflags $libs "-Wl,-rpath,$libdir" 2>"$app/cc.log" ||
  { cat "$app/cc.log"; fail "C application does not build"; }
# shellcheck disable=SC2086
"$cxx" -Wall -Werror "${extra_flags[@]}" -o "$app/app_cxx" "$app/app.cpp" $cflags $libs "-Wl,-rpath,$libdir" 2>"$app/cxx.log" ||
  { cat "$app/cxx.log"; fail "C++ application does not build"; }

# An application that opens "/dev/fip" and calls devctl itself, with the host
# stand-ins' flags (pkg-config tarnova-host).
cat >"$app/devctl_app.c" <<'C'
#include <devctl.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <tarnova/fip_devctl.h>
int main(void)
{
    int fd = open("/dev/fip", O_RDWR);
    if (fd < 0) {
        perror("open /dev/fip");
        return 1;
    }
    uint32_t product = 0;
    int info = -1;
    int rc = devctl(fd, DCMD_FIP_GET_PRODUCT_NUMBER, &product, sizeof product, &info);
    printf("devctl %d product 0x%08x\n", rc, (unsigned)product);
    close(fd);
    return rc == EOK ? 0 : 1;
}
C
host_flags=$(pkg-config --cflags --libs tarnova tarnova-host) || fail "pkg-config tarnova-host"
# shellcheck disable=SC2086
"$cc" -Wall -Werror "${extra_flags[@]}" -o "$app/devctl_app" "$app/devctl_app.c" $host_flags "-Wl,-rpath,$libdir" \
  2>"$app/devctl.log" || { cat "$app/devctl.log"; fail "devctl application does not build"; }

# Every installed binary finds all its libraries.
for f in "$app/app_c" "$app/app_cxx" "$app/devctl_app" "$prefix"/bin/* "$prefix"/sbin/* "$libdir"/lib*.so; do
  [ -f "$f" ] || continue
  if ldd "$f" | grep -q "not found"; then
    fail "$f: $(ldd "$f" | grep "not found" | tr -s ' \t\n' ' ')"
  fi
done

# The installed fipdrv on a root of its own, and the programs against it.
root=$prefix/root
mkdir -p "$root"
# The driver ends with this script, however it ends.
FIP_HOST_ROOT=$root FIP_MODEL_DEVICE_TYPE=1 FIP_MODEL_SPEED=2 setpriv --pdeathsig KILL "$prefix/sbin/fipdrv" \
  >"$prefix/fipdrv.log" 2>&1 &
driver=$!
trap 'kill "$driver" 2>/dev/null; wait "$driver" 2>/dev/null; rm -rf "$prefix"' EXIT
for _ in $(seq 200); do [ -S "$root/dev/fip" ] && break; sleep 0.05; done
if [ -S "$root/dev/fip" ] && head -1 "$prefix/fipdrv.log" | grep -q "fip:  starting..."; then
  echo "ok   installed fipdrv serves /dev/fip"
else
  cat "$prefix/fipdrv.log"; fail "installed fipdrv does not start"
fi
for a in app_c app_cxx devctl_app; do
  [ -x "$app/$a" ] || continue
  out=$(cd "$app" && FIP_HOST_ROOT=$root timeout 20 "./$a" 2>&1)
  if { [ "$a" = devctl_app ] && grep -qx "devctl 0 product 0x12345678" <<<"$out"; } ||
     { grep -qx "devices 1 status Error 0x00000000 - No error detected." <<<"$out" && grep -qx "slots 200" <<<"$out"; }; then
    echo "ok   $a reaches the board through the installed fipdrv"
  else
    fail "$a: $out"
  fi
done
for p in tarnova_rawframe tarnova_file_transfer tarnova_opcua_blocking tarnova_opcua_nonblocking; do
  out=$(FIP_HOST_ROOT=$root timeout 20 "$prefix/bin/$p" </dev/null 2>&1)
  if grep -q "NUMBER OF DETECTED DEVICES - 1" <<<"$out" && grep -q "This application must have this form: $p.exe" <<<"$out"; then
    echo "ok   installed $p prints the boards and its usage"
  else
    fail "installed $p: $out"
  fi
done
finish
