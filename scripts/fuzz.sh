#!/bin/bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan, coverage)
# into build-fuzz/ and runs each for SECONDS (default 60), starting from its
# corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# New interesting inputs go to build-fuzz/fuzz/grown/<target>/ (the kept
# corpus is not touched; copy the ones worth keeping by hand). A crash, a
# leak, a time-out or a violated property is saved as
# build-fuzz/fuzz/findings/<target>-crash-<hash> (or leak-, timeout-, oom-)
# and makes the script fail after all targets ran. Replay one with
#   build-fuzz/fuzz/fuzz_<target> <file>
# VD_FUZZ_PARALLEL (default 2) targets run at once.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  SECONDS_EACH=$1
  shift
fi
PARALLEL="${VD_FUZZ_PARALLEL:-2}"

CLANGXX="$(command -v clang++ || true)"
CLANG="$(command -v clang || true)"
if [ -z "$CLANGXX" ] || [ -z "$CLANG" ]; then
  echo "fuzz.sh: clang is not installed (scripts/deps.sh installs it)"
  exit 1
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_C_COMPILER="$CLANG" -DVD_FUZZ=ON >/dev/null
fi
cmake --build "$BUILD" --target fuzz_all -j"${VD_BUILD_JOBS:-$(nproc)}" >"$BUILD/fuzz-build.log" 2>&1 || {
  tail -30 "$BUILD/fuzz-build.log"
  echo "fuzz.sh: the targets do not build (log: $BUILD/fuzz-build.log)"
  exit 1
}

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in "$BUILD"/fuzz/fuzz_*; do
    [ -f "$f" ] && [ -x "$f" ] && TARGETS+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi

FINDINGS="$BUILD/fuzz/findings"
mkdir -p "$FINDINGS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

run_one() {
  local target=$1 work="$BUILD/fuzz/grown/$1" log="$BUILD/fuzz/$1.log"
  mkdir -p "$work"
  if "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$FINDINGS/$target-" \
       "$work" "$ROOT/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz.sh: $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "fuzz.sh: $target: FINDING (log: $log)"
    grep -m3 -E "ERROR:|runtime error|property violated|deadly signal" "$log" | sed 's/^/    /' || true
    return 1
  fi
}
export -f run_one
export BUILD ROOT SECONDS_EACH FINDINGS

status=0
printf '%s\n' "${TARGETS[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one "$@"' _ {} || status=1
if [ $status -ne 0 ]; then
  echo "fuzz.sh: findings saved in $FINDINGS"
  exit 1
fi
echo "fuzz.sh: ${#TARGETS[@]} targets, ${SECONDS_EACH} s each, no finding"
