#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs one of the four
# station programs on station 0 and station 1 of the test network (2.5 Mbit/s),
# each with its own fipdrv, both boards on one emulated bus, then prints what
# each station printed.
#
#   scripts/run-station.sh [rawframe | opcua_nonblocking | opcua_blocking | file_transfer]
#
# rawframe (the default): station 0 carries the bus arbiter; each second it
#   writes a counter into 0x8426 and 0x8322 and reads station 1's count-down in
#   0x8427, and every tenth second it sends "Hello World" to station 1. After
#   about twelve seconds each station gets its key (a line on its standard
#   input), stops and closes.
# opcua_nonblocking, opcua_blocking: the same network with the OPC UA gateway of
#   each station on opc.tcp://localhost:16664. Both gateways use port 16664, so
#   each station runs in a network namespace of its own (unshare -n, loopback
#   up); the script prints how to reach each endpoint while the stations run
#   (about forty seconds). The non-blocking program stops on a line on its
#   standard input, the blocking one on SIGINT (Ctrl-C).
# file_transfer: station 0 sends a small file to station 1, which creates it
#   under a reception folder; a first line on station 0's standard input starts
#   the emission, a second one ends both stations.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-rawframe}
program=${program#tarnova_}
case $program in
  rawframe | opcua_nonblocking | opcua_blocking | file_transfer) ;;
  *)
    echo "usage: $0 [rawframe | opcua_nonblocking | opcua_blocking | file_transfer]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
cmake --preset host
cmake --build --preset host

build=build/host
work=$(mktemp -d /tmp/fipXXXXXX)
drivers=()
stations=()
cleanup() {
  for pid in "${stations[@]}" "${drivers[@]}"; do kill "$pid" 2>/dev/null || true; done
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

# start <station> <feed> <program arguments...>: one station in the background,
# its standard input from the command <feed>; the OPC UA programs each in a
# network namespace of their own (as root, or in a user namespace of its own).
start() {
  local station=$1 feed=$2
  shift 2
  local run=(env FIP_HOST_ROOT="$work/sta$station" "$build/stations/tarnova_$program" "$@")
  if [[ $program == opcua_* ]]; then
    local ns=(unshare -n)
    [ "$(id -u)" -eq 0 ] || ns=(unshare -r -n)
    run=("${ns[@]}" sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}")
  fi
  bash -c "$feed" | "${run[@]}" >"$work/station$station.log" 2>&1 &
  stations+=($!)
}

# Arguments: device type 1 (BOARD_PCI), device index 1, station, speed 2.
case $program in
  rawframe)
    start 0 "sleep 13; echo" 1 1 0 2
    sleep 0.5
    start 1 "sleep 12; echo" 1 1 1 2
    ;;
  opcua_nonblocking | opcua_blocking)
    # The blocking program ignores its standard input: SIGINT ends it.
    start 0 "sleep 40; echo" 1 1 0 2
    sleep 0.5
    start 1 "sleep 40; echo" 1 1 1 2
    sleep 2
    echo "Gateways: opc.tcp://localhost:16664 in each station's network namespace; a client reaches"
    echo "station s with: nsenter --net=/proc/<pid>/ns/net <client> opc.tcp://localhost:16664"
    # unshare, sh and env each hand their process over to the next: the pid
    # of each pipeline's last command is the station program's.
    for station in 0 1; do echo "  station $station: pid ${stations[$station]}"; done
    if [ "$program" = opcua_blocking ]; then
      sleep 38
      for station in 0 1; do kill -INT "${stations[$station]}" 2>/dev/null || true; done
    fi
    ;;
  file_transfer)
    mkdir -p "$work/received"
    head -c 4000 /dev/urandom | base64 >"$work/sent.txt"
    start 1 "sleep 14; echo" 1 1 1 2 "$work/received/"
    sleep 0.5
    start 0 "sleep 3; echo; sleep 10; echo" 1 1 0 2 "$work/sent.txt"
    ;;
esac
wait "${stations[@]}"

for station in 0 1; do
  echo "================================ station $station ================================"
  cat "$work/station$station.log"
done
if [ "$program" = file_transfer ]; then
  echo "================================ received ================================"
  for f in "$work"/received/*; do
    [ -f "$f" ] || continue
    if cmp -s "$f" "$work/sent.txt"; then echo "$(basename "$f"): same bytes as the file sent"; else echo "$(basename "$f"): differs from the file sent"; fi
  done
fi
