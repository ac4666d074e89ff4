#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs the main job on the
# emulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset host
cmake --build --preset host
