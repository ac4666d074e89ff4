#!/usr/bin/env bash
# Sets up the machine if needed, builds and runs every test: the host build, the
# same tests under AddressSanitizer/UndefinedBehaviorSanitizer, and a short run
# of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for preset in host host-asan fuzz; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
