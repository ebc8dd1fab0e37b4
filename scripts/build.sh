#!/bin/bash
# Configures and builds the project into build/ (or $VD_BUILD_DIR).
# VD_JOBS sets the parallel jobs (default: every core). An existing build
# directory keeps the build type it was made with; only
# an explicit VD_BUILD_TYPE changes it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_BUILD_DIR:-$ROOT/build}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="${VD_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
elif [ -n "${VD_BUILD_TYPE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="$VD_BUILD_TYPE" >/dev/null
fi
cmake --build "$BUILD" -j"${VD_JOBS:-$(nproc)}"
