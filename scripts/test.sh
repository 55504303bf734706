#!/usr/bin/env bash
# Installs what is missing, builds both architectures and runs every test.
# The two test runs share one Wine session and run side by side; each one's
# output is shown when it is done.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/prepare-wine.sh
scripts/build.sh

pids=()
for preset in x86 x64; do
    ctest --preset "$preset" >"build/$preset-test.log" 2>&1 &
    pids+=($!)
done
status=0
for i in 0 1; do
    preset=$([[ $i == 0 ]] && echo x86 || echo x64)
    wait "${pids[$i]}" || status=1
    echo "== tests: $preset"
    cat "build/$preset-test.log"
done
exit $status
