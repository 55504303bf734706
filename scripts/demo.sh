#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs (the 64-bit DLL, the
# test host and the console; an existing build is reused), and runs a short
# scripted session: the reference console client drives the test host (a
# stand-in for python.exe) with ReplServer.dll under Wine, then shows the
# host's log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh x64
scripts/build.sh x64 ReplServer repl_testhost replconsole
# Where 32-bit programs already go to an emulator (the tests ran on this
# machine), Wine's first start runs its 32-bit half under it: without the
# emulation shim that takes minutes. Make the prefix as the tests do then.
if grep -qsx 'magic 7f454c4601010100000000000000000002000300' /proc/sys/fs/binfmt_misc/*; then
    scripts/prepare-wine.sh
fi

export WINEPREFIX=$PWD/build/wineprefix WINESERVER=/usr/lib/wine/wineserver WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
top=$PWD
cmake/wine-session.sh start "$WINEPREFIX" /usr/lib/wine/wine64 "$WINESERVER"
trap '"$top/cmake/wine-session.sh" stop "$WINEPREFIX" /usr/lib/wine/wine64 "$WINESERVER"' EXIT
cd build/x64/bin
echo "== demo session (client: replconsole.exe, host: repl_testhost.exe + ReplServer.dll)"
/usr/lib/wine/wine64 ./replconsole.exe --no-color --log --script "Z:$top/tools/console/demo.txt" 2>&1 | tr -d '\r'
