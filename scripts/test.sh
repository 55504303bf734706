#!/usr/bin/env bash
# Installs what is missing, builds both architectures (side by side) and
# runs every test, the release package's last.
#
# Making 32-bit programs runnable and the Wine prefix (packages, emulation,
# wineboot: mostly waiting) runs beside the builds, which need neither; the
# trees whose 32-bit record changed meanwhile are configured again after.
# The two trees' tests then run side by side too, each into its own log,
# shown in turn; they share one Wine session, which the run that ends last
# stops.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p build
scripts/prepare-wine.sh >build/prepare-wine.log 2>&1 & prepare=$!
build_status=0
scripts/build.sh || build_status=1
wait $prepare || { cat build/prepare-wine.log >&2; exit 1; }
cat build/prepare-wine.log
((build_status == 0)) || exit 1
scripts/build.sh   # quick: only reconfigures where the 32-bit record changed

run_tests() {   # preset: its tests into a log, and their status into a file
    local preset=$1 rc=0
    ctest --preset "$preset" >"build/$preset-tests.log" 2>&1 || rc=$?
    echo $rc >"build/$preset-tests.rc"
}
rm -f build/x86-tests.rc build/x64-tests.rc
run_tests x86 & x86=$!
run_tests x64 & x64=$!
wait $x86 $x64 || true
status=0
for preset in x86 x64; do
    echo "== tests: $preset"
    cat "build/$preset-tests.log"
    [[ $(cat "build/$preset-tests.rc" 2>/dev/null) == 0 ]] || status=1
done
echo "== tests: release package"
/usr/bin/python3 scripts/package_test.py || status=1
exit $status
