#!/usr/bin/env bash
# Sets up the machine if needed, builds and runs every test: the host build, the
# same tests under AddressSanitizer/UndefinedBehaviorSanitizer, and a short run
# of each fuzz target. A test that did not run (skipped, or not run at all)
# fails the run: ctest alone counts a skip as a pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# run_ctest <preset>: ctest, then a failure when its summary lists tests that
# did not run ("Skipped" or "Not Run").
run_ctest() {
  local log status
  log=$(mktemp /tmp/tarnova-ctest.XXXXXX)
  set +e
  ctest --preset "$1" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  if grep -q "^The following tests did not run:" "$log"; then
    echo "== $1: tests did not run:"
    sed -n '/^The following tests did not run:/,/^$/p' "$log" | tail -n +2
    status=1
  fi
  rm -f "$log"
  return "$status"
}

for preset in host host-asan fuzz; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  run_ctest "$preset"
done
