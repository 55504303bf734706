#!/usr/bin/env bash
# Checks a built ReplServer.dll from the outside: that it exports exactly the
# seven KxRepl* entry points (undecorated) and nothing else, and that it
# imports system DLLs only (no mingw runtime DLLs, which users do not have).
set -euo pipefail
objdump=$1 dll=$2
dump=$("$objdump" -p "$dll")
fail() { echo "FAIL: $*" >&2; exit 1; }
# Exports: the name column of the [Ordinal/Name Pointer] table.
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^[[:space:]]*\[/{print $NF;next} on&&!NF{on=0}' <<<"$dump" | LC_ALL=C sort | tr '\n' ' ')
[[ $exports == "KxReplFreeString KxReplGetString KxReplGetUserInput KxReplPrint KxReplQuit KxReplRun KxReplSetResult " ]] ||
    fail "export table is not exactly the seven KxRepl* functions: $exports"
# Imports: only DLLs that ship with Windows, kernel32 among them (else the table was not read).
imports=$(grep -i 'DLL Name:' <<<"$dump" | awk '{print tolower($3)}' | sort -u | tr '\n' ' ')
allowed='^(kernel32|user32|ole32|oleaut32|advapi32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ntdll|rpcrt4|shell32|combase)\.dll$'
for name in $imports; do [[ $name =~ $allowed ]] || fail "imports non-system DLL $name"; done
[[ " $imports" == *" kernel32.dll "* ]] || fail "no kernel32 import: import table not read"
echo "ok: $dll exports the seven entry points and imports: $imports"
