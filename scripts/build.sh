#!/usr/bin/env bash
# Configures and builds both architectures side by side, each with its own
# log; quiet unless something fails. The x64 tests read the 32-bit DLL's
# type library back, so run them only after both builds are done.
#
#   build.sh [x64 [target...]]   only the 64-bit tree (or those targets of it)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build

build() {   # preset, targets...
    local preset=$1 log=build/$1-build.log
    shift
    local targets=()
    (($#)) && targets=(--target "$@")
    # An existing tree reconfigures itself when a CMake file changes, but not
    # when the record of how 32-bit programs run (build/x86emu) changed after
    # it was made: the demo's tree, or a tree built while the tests' set-up
    # ran beside it. Configure again then. The record is read before
    # configuring, so a change during the configure is seen next time.
    local seen=build/$preset/.x86emu-seen now
    now=$(cat build/x86emu/x86emu.cmake 2>/dev/null || true)
    local fresh=1
    [[ -f build/$preset/build.ninja && -f $seen && $(<"$seen") == "$now" ]] || fresh=0
    if ! { { ((fresh)) || { cmake --preset "$preset" && printf '%s' "$now" >"$seen"; }; } &&
           cmake --build "build/$preset" "${targets[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "build of $preset failed" >&2
        return 1
    fi
    echo "built $preset"
}

if [[ ${1:-} == x64 ]]; then
    shift
    build x64 "$@"
    exit
fi
build x86 & x86=$!
build x64 & x64=$!
status=0
wait $x86 || status=1
wait $x64 || status=1
exit $status
