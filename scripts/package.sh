#!/bin/bash
# Builds the Debian packages: the station (vidivovad), the client
# (vidivovad-client) and the drive farm (vidivovad-farm). Installs what is
# missing, builds into build/ (or $VD_BUILD_DIR) and runs CPack's DEB
# generator twice: first the client, whose .deb and bundle (a client that
# runs without installing anything) go into the station's web directory,
# then the station and the farm. The .debs land in $VD_PACKAGE_DIR
# (default: the build directory); the last three lines printed are their
# paths, the station's last. VD_PACKAGE_VERSION packs another version.
set -euo pipefail
shopt -s inherit_errexit
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_BUILD_DIR:-$ROOT/build}"
OUT="${VD_PACKAGE_DIR:-$BUILD}"
VD_WITH_BROWSER="${VD_WITH_BROWSER:-0}" "$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"
mkdir -p "$OUT"
# The files get their owners and set-user-id modes from the package's
# scripts; fakeroot lets a normal user build them too.
WRAP=()
[ "$(id -u)" -ne 0 ] && WRAP=(fakeroot)
version="${VD_PACKAGE_VERSION:-$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$ROOT/src/runtime/Version.h")}"

pack() {
  rm -rf "$OUT/_cpack"
  "${WRAP[@]}" cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$OUT/_cpack" \
    -D CPACK_COMPONENTS_ALL="$1" >&2
  for deb in "$OUT"/_cpack/*.deb; do
    mv -f "$deb" "$OUT/"
    echo "$OUT/$(basename "$deb")"
  done
  rm -rf "$OUT/_cpack"
}

client_deb="$(pack client)"
# What the station hands out: the same .deb, and the bundle.
downloads="$BUILD/downloads"
rm -rf "$downloads"
mkdir -p "$downloads"
cp "$client_deb" "$downloads/"
"$ROOT/packaging/client-bundle.sh" "$BUILD/tools/client/vidivovad-burn" "$version" "$downloads" >/dev/null
others="$(pack "farm;station")"
echo "$client_deb"
echo "$others" | grep -- '-farm_'
echo "$others" | grep -v -- '-farm_'
