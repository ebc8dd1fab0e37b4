#!/bin/bash
# Builds the Debian package of the station: installs what is missing, builds
# into build/ (or $VD_BUILD_DIR) and runs CPack's DEB generator. The .deb
# lands in $VD_PACKAGE_DIR (default: the build directory); its path is the
# last line printed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_BUILD_DIR:-$ROOT/build}"
OUT="${VD_PACKAGE_DIR:-$BUILD}"
VD_WITH_BROWSER="${VD_WITH_BROWSER:-0}" "$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"
mkdir -p "$OUT"
# The files get their owners and set-user-id modes from the package's
# scripts; fakeroot lets a normal user build it too.
WRAP=()
[ "$(id -u)" -ne 0 ] && WRAP=(fakeroot)
"${WRAP[@]}" cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$OUT/_cpack" >&2
deb="$(ls -t "$OUT"/_cpack/*.deb | head -n 1)"
mv -f "$deb" "$OUT/"
rm -rf "$OUT/_cpack"
echo "$OUT/$(basename "$deb")"
