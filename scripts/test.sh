#!/bin/bash
# Installs what is missing, builds, and runs every test with CTest, then
# every fuzz target for a few seconds (VD_TEST_FUZZ_SECONDS, default 10;
# 0 leaves it out) where clang is installed. The build is configured again
# first, so that tests whose tools appeared since (the browser tests' npm
# modules) are part of it whatever configured build/ before. The last lines
# say how many browser tests ran; when they could not run the command fails.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/deps.sh"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
fi
"$ROOT/scripts/build.sh"
cd "$BUILD"
status=0
ctest --output-on-failure -j"${VD_JOBS:-$(nproc)}" --timeout 600 || status=$?
seconds="${VD_TEST_FUZZ_SECONDS:-10}"
if [ "$seconds" != 0 ] && command -v clang++ >/dev/null 2>&1; then
  "$ROOT/scripts/fuzz.sh" "$seconds" || status=$?
fi

# The browser tests: present, and with a browser to drive.
browser="$(ctest -N -L browser | grep -c '^ *Test *#' || true)"
why=""
if ctest -N -L browser | grep -q browser_tests_left_out; then
  why="node or the npm modules of tests/browser are missing (scripts/deps.sh installs them)"
elif [ "$browser" -eq 0 ]; then
  why="the build has none (configured with -DVD_BROWSER_TESTS=OFF?)"
elif ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  why="Chromium is not installed (scripts/deps.sh installs it), so they were skipped"
fi
echo
if [ -n "$why" ]; then
  echo "test.sh: the browser tests did NOT run: $why"
  exit 1
fi
echo "test.sh: $browser browser tests ran"
exit "$status"
