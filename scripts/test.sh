#!/bin/bash
# Installs what is missing, builds, and runs every test with CTest, then
# every fuzz target for a few seconds (VD_TEST_FUZZ_SECONDS, default 10;
# 0 leaves it out) where clang is installed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" --timeout 600
seconds="${VD_TEST_FUZZ_SECONDS:-10}"
if [ "$seconds" != 0 ] && command -v clang++ >/dev/null 2>&1; then
  "$ROOT/scripts/fuzz.sh" "$seconds"
fi
