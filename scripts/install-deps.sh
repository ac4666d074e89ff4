#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12. Idempotent; run as root
# (or through sudo). open62541 comes from the Debian 13 suite, pinned low so that
# nothing else is taken from it.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

# fusefat and dosfstools: the file reception tests mount a FAT image of their own.
packages=(cmake ninja-build g++ clang libclang-rt-dev libxml2-dev libgtest-dev libgmock-dev
          libbenchmark-dev pkg-config fusefat dosfstools)
trixie_packages=(libopen62541-1.4-dev)

missing=()
for p in "${packages[@]}" "${trixie_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The mirror of the machine's own bookworm sources serves trixie too.
mirror_uri() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ && !/security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "install-deps: no Debian mirror found in the apt sources" >&2; return 1; }
  echo "$uri"
}

# The missing packages, open62541 from trixie.
install_missing() {
  trixie_list=/etc/apt/sources.list.d/tarnova-trixie.sources
  trixie_pin=/etc/apt/preferences.d/tarnova-trixie
  if [ ! -f "$trixie_list" ]; then
    uri=$(mirror_uri)
    cat > "$trixie_list" <<EOS
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
  fi
  if [ ! -f "$trixie_pin" ]; then
    cat > "$trixie_pin" <<EOS
Package: *
Pin: release n=trixie
Pin-Priority: 100
EOS
  fi

  apt-get update -q
  apt-get install -y -q --no-install-recommends "${packages[@]}"
  apt-get install -y -q --no-install-recommends -t trixie "${trixie_packages[@]}"
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: the Debian packages are installed"
else
  install_missing
fi

# node-opcua for the gateway's interoperability tests: the versions pinned in
# tests/interop/package-lock.json, installed into tests/interop/node_modules
# (never globally). Done again only when the lock file changed, and as the user
# who ran the script through sudo, so that the folder stays that user's.
interop="$(cd "$(dirname "$0")/.." && pwd)/tests/interop"
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: npm (Node 20 or later) is needed for tests/interop" >&2
  exit 1
fi
as_caller=()
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  as_caller=(sudo -u "$SUDO_USER")
fi
if ! cmp -s "$interop/package-lock.json" "$interop/node_modules/.tarnova-lock"; then
  (cd "$interop" && "${as_caller[@]}" npm ci --no-audit --no-fund --loglevel=error)
  "${as_caller[@]}" cp "$interop/package-lock.json" "$interop/node_modules/.tarnova-lock"
fi
echo "install-deps: done"
