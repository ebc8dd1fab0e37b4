#!/bin/bash
# Builds the project in the given build types (default: Release, the type
# packagers build) with every warning an error, each in its own directory
# beside build/. The test command builds RelWithDebInfo; this keeps the
# other documented types free of warnings too.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
TYPES=("$@")
[ ${#TYPES[@]} -gt 0 ] || TYPES=(Release)
for type in "${TYPES[@]}"; do
  dir="$ROOT/build-warnings-$(echo "$type" | tr '[:upper:]' '[:lower:]')"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_FLAGS=-Werror >/dev/null
  if ! cmake --build "$dir" -j"$(nproc)" >"$dir/build.log" 2>&1; then
    grep -E "warning|error" "$dir/build.log" | head -50
    echo "warnings.sh: $type does not build without warnings (log: $dir/build.log)"
    exit 1
  fi
  echo "warnings.sh: $type builds without warnings"
done
