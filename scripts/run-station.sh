#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs the main job on the
# emulated board: the raw frame program on station 0 and station 1 of the test
# network (2.5 Mbit/s), each with its own fipdrv, both boards on one emulated
# bus. Station 0 carries the bus arbiter; each second it writes a counter into
# 0x8426 and 0x8322 and reads station 1's count-down in 0x8427, and every tenth
# second it sends "Hello World" to station 1. After about twelve seconds each
# station gets its key (a line on its standard input), stops and closes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset host
cmake --build --preset host

build=build/host
work=$(mktemp -d /tmp/fipXXXXXX)
drivers=()
cleanup() {
  for pid in "${drivers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One host root per station: its "/dev/fip" and, under home/xml, the station
# configurations the program names ("/home/xml/sta0_worldfip_2M5.xml" ...).
for station in 0 1; do
  root="$work/sta$station"
  mkdir -p "$root/home/xml"
  cp conf/*.xml "$root/home/xml/"
  FIP_HOST_ROOT="$root" FIP_MODEL_DEVICE_TYPE=1 FIP_MODEL_SPEED=2 \
    FIP_MODEL_BUS="$station@$work/bus" "$build/driver/fipdrv" >"$work/fipdrv$station.log" 2>&1 &
  drivers+=($!)
  for _ in $(seq 100); do [ -S "$root/dev/fip" ] && break; sleep 0.05; done
  [ -S "$root/dev/fip" ] || { cat "$work/fipdrv$station.log"; exit 1; }
done

# Arguments: device type 1 (BOARD_PCI), device index 1, station, speed 2.
(sleep 13; echo) | FIP_HOST_ROOT="$work/sta0" "$build/stations/tarnova_rawframe" 1 1 0 2 >"$work/station0.log" 2>&1 &
station0=$!
sleep 0.5
(sleep 12; echo) | FIP_HOST_ROOT="$work/sta1" "$build/stations/tarnova_rawframe" 1 1 1 2 >"$work/station1.log" 2>&1 &
station1=$!
wait "$station0" "$station1"

for station in 0 1; do
  echo "================================ station $station ================================"
  cat "$work/station$station.log"
done
