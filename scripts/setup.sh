#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages only.
# Idempotent: does nothing (quickly) when everything is already there.
#
#   setup.sh [x64]   x64: only what the 64-bit build needs (the demo)
set -euo pipefail

packages=(
    cmake ninja-build
    g++-mingw-w64-x86-64-posix mingw-w64-tools
    libwine-dev wine64 googletest python3
    python3-setuptools python3-wheel python3-pip
)
[[ ${1:-all} == x64 ]] || packages+=(g++-mingw-w64-i686-posix)

missing=()
for pkg in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
