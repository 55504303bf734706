#!/usr/bin/env bash
# Builds the release into dist/ (or the folder given), offline:
#   ReplServer-<version>-windows.zip   the console and the log viewer for x64
#                                      and x86, the host package with both
#                                      DLLs, the READMEs
#   replserver_host-<version>-py3-none-win_amd64.whl
#   replserver_host-<version>-py3-none-win32.whl
#                                      the host package, each wheel with the
#                                      DLL of its bitness
# The version is the host package's __version__. The wheels are made by
# Debian's setuptools and wheel (python3-setuptools, python3-wheel).
#
#   package.sh [--no-build] [output folder]   --no-build: use build/x64, build/x86 as they are
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
if [[ ${1:-} == --no-build ]]; then build=0; shift; fi
out=$(realpath -m "${1:-dist}")
python=/usr/bin/python3
targets=(ReplServer replconsole repl_logview)

if ((build)); then
    scripts/setup.sh
    for preset in x64 x86; do
        [[ -f build/$preset/build.ninja ]] || cmake --preset "$preset" >/dev/null
        cmake --build "build/$preset" --target "${targets[@]}" >/dev/null
    done
fi
version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' python/replserver_host/__init__.py)
[[ -n $version ]] || { echo "package: no __version__ in python/replserver_host/__init__.py" >&2; exit 1; }
for file in build/{x64,x86}/bin/{ReplServer.dll,replconsole.exe,repl_logview.exe}; do
    [[ -f $file ]] || { echo "package: $file is missing (build first)" >&2; exit 1; }
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# Same inputs, same archives: file times from the last commit.
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
mkdir -p "$out"
rm -f "$out"/ReplServer-*-windows.zip "$out"/replserver_host-*.whl

# The package's sources without caches, plus the DLL of one bitness (or both).
stage_package() {   # destination folder, bitness folders...
    local dest=$1
    shift
    mkdir -p "$dest"
    cp python/replserver_host/*.py "$dest/"
    for arch in "$@"; do
        mkdir -p "$dest/$arch"
        cp "build/$arch/bin/ReplServer.dll" "$dest/$arch/"
    done
}

for wheel in x64:win_amd64 x86:win32; do
    arch=${wheel%%:*} platform=${wheel#*:}
    src=$stage/wheel-$arch
    mkdir -p "$src"
    cp python/setup.py python/setup.cfg python/README.md "$src/"
    stage_package "$src/replserver_host" "$arch"
    (cd "$src" && $python setup.py -q bdist_wheel --python-tag py3 --plat-name "$platform" -d "$out") \
        >"$stage/wheel-$arch.log" 2>&1 || { cat "$stage/wheel-$arch.log" >&2; exit 1; }
done

release=$stage/ReplServer-$version
mkdir -p "$release/tools"
cp README.md "$release/"
cp tools/console/README.md "$release/tools/replconsole.md"
cp tools/logview/README.md "$release/tools/repl_logview.md"
for arch in x64 x86; do
    mkdir -p "$release/tools/$arch"
    cp build/$arch/bin/{replconsole.exe,repl_logview.exe} "$release/tools/$arch/"
done
mkdir -p "$release/python"
cp python/README.md "$release/python/"
stage_package "$release/python/replserver_host" x64 x86
$python - "$stage" "ReplServer-$version" "$out/ReplServer-$version-windows.zip" <<'PY'
import os, sys, time, zipfile
stage, top, archive = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zf:
    for folder, dirs, files in sorted(os.walk(os.path.join(stage, top))):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            info = zipfile.ZipInfo(os.path.relpath(path, stage).replace(os.sep, "/"), stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                zf.writestr(info, f.read())
PY
ls -1 "$out"
