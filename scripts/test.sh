#!/usr/bin/env bash
# Installs what is missing, builds both architectures (side by side) and
# runs every test, the release package's last. The test runs go one after
# the other: each already runs two tests at once, and the cross-process
# tests wait on hosts that need the CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/prepare-wine.sh
scripts/build.sh
status=0
for preset in x86 x64; do
    echo "== tests: $preset"
    ctest --preset "$preset" || status=1
done
echo "== tests: release package"
/usr/bin/python3 scripts/package_test.py || status=1
exit $status
