#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs the main job on the
# emulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset host
cmake --build --preset host
# Until the station programs run on the emulated board, the main job reads the
# two sample station configurations of the test network and prints them.
for station in 0 1; do
  echo "== conf/sta${station}_worldfip_2M5.xml"
  build/host/tests/tools/tarnova_confdump "conf/sta${station}_worldfip_2M5.xml"
done
