#!/bin/bash
# Builds the tree with sanitizers and runs the tests under them:
#   address  ASan+UBSan in build-asan/, leak detection on: every test
#   thread   TSan in build-tsan/: the unit tests (the threaded code) and the
#            end-to-end suites (the daemon's connection and job threads)
#
#   scripts/sanitize.sh [--ci] [address|thread]...   (default: both)
#
# VD_ASAN_BUILD_DIR and VD_TSAN_BUILD_DIR choose other build directories;
# VD_BUILD_JOBS the number of parallel jobs (default: the CPUs).
#
# --ci is the form .ci/run uses, sized to its time on two cores: ASan+UBSan
# over the unit, tool and fuzz-replay tests and a few end-to-end suites
# (the command loop, uploads, web requests, a CD burn and parallel
# answers), TSan over the unit tests.
#
# Every report of a sanitizer, from a test program or from any program a
# test starts (the daemon, its helper programs, the simulators), is written
# to <build>/sanitizer-reports/ rather than to the programs' standard
# error, where tests read their output; the run fails when that directory
# holds a report or when a test fails.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CI=0
KINDS=()
for arg in "$@"; do
  case "$arg" in
    --ci) CI=1 ;;
    address | thread) KINDS+=("$arg") ;;
    *) echo "usage: scripts/sanitize.sh [--ci] [address|thread]..." >&2; exit 2 ;;
  esac
done
[ ${#KINDS[@]} -gt 0 ] || KINDS=(address thread)
JOBS="${VD_BUILD_JOBS:-$(nproc)}"

# The end-to-end suites of the CI form.
CI_E2E='^e2e_test_(command_loop|uploads|web_requests|burn|parallel_answers)$'
# The demo test clones the tree and builds it afresh without sanitizers:
# nothing of the sanitizer build runs in it.
SKIP='^e2e_test_demo_run$'
# TSan emulates signal delivery: a handler that resets its signal to the
# default and raises it again does not end the process there, as the
# kernel does. The plain and the ASan runs check that behaviour.
TSAN_SKIP='^DaemonSignalsDeathTest\.'
# TSan also holds back a signal that arrives while the main thread waits in
# accept() until the call returns, so the daemon reopens its log on SIGHUP
# only at the next connection; the entry tests wait for it before that.
TSAN_E2E_SKIP="$SKIP|^e2e_test_program_entry\$"

build() {  # kind dir [target...]
  local kind=$1 dir=$2 generator=() targets=()
  shift 2
  for t in "$@"; do targets+=(--target "$t"); done
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  # -O1 with line tables only: half the compile time of -O2 -g, and the
  # reports still name every frame's file and line.
  cmake -S "$ROOT" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVD_SANITIZE="$kind" >/dev/null
  if ! cmake --build "$dir" -j"$JOBS" "${targets[@]}" >"$dir/build.log" 2>&1; then
    grep -E "error|warning" "$dir/build.log" | head -30
    echo "sanitize.sh: $kind build failed (log: $dir/build.log)"
    exit 1
  fi
}

# Runs ctest with the given selection; false when a test failed.
run_ctest() {  # dir ctest-arguments...
  local dir=$1
  shift
  # A second attempt for a test that fails: the instrumented programs run
  # several times slower, which tests that time their peers can miss. A
  # sanitizer report of the first attempt still fails the run.
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 900 --repeat until-pass:2 "$@"
}

# Prints the reports and fails when there are any.
check_reports() {  # kind dir
  local reports="$2/sanitizer-reports"
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize.sh: $1: sanitizer reports in $reports:"
    for f in "$reports"/*; do
      echo "---- $f"
      head -60 "$f"
    done
    return 1
  fi
  echo "sanitize.sh: $1: no sanitizer report"
}

# The suppression files; each entry names one object or one function and
# says why it is not a defect.
write_suppressions() {  # dir
  : >"$1/lsan.supp"
  : >"$1/tsan.supp"
}

status=0
for kind in "${KINDS[@]}"; do
  case "$kind" in
    address) dir="${VD_ASAN_BUILD_DIR:-$ROOT/build-asan}" ;;
    thread) dir="${VD_TSAN_BUILD_DIR:-$ROOT/build-tsan}" ;;
  esac
  if [ "$kind" = thread ] && [ $CI = 1 ]; then
    # Only the unit tests run: build only them.
    units=()
    for d in "$ROOT"/tests/unit/*/; do units+=("unit_$(basename "$d")"); done
    build "$kind" "$dir" "${units[@]}"
  else
    build "$kind" "$dir"
  fi
  reports="$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  symbolizer="$(command -v llvm-symbolizer || true)"
  common="log_path=$reports/$kind:print_stacktrace=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
  export UBSAN_OPTIONS="$common:halt_on_error=1"
  # A small quarantine of freed blocks: the default 256 MB would count as
  # growth in the tests that bound the daemon's memory.
  export ASAN_OPTIONS="$common:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:quarantine_size_mb=16"
  export LSAN_OPTIONS="suppressions=$dir/lsan.supp:print_suppressions=0"
  # The daemon starts threads in the child of its fork into the background
  # (and tests fork children of threaded processes): allowed, as it is here.
  export TSAN_OPTIONS="$common:halt_on_error=0:second_deadlock_stack=1:die_after_fork=0:suppressions=$dir/tsan.supp"
  write_suppressions "$dir"

  ok=1
  if [ "$kind" = address ]; then
    if [ $CI = 1 ]; then
      run_ctest "$dir" -L '^(unit|tools|fuzz)$' || ok=0
      run_ctest "$dir" -R "$CI_E2E" || ok=0
    else
      run_ctest "$dir" -E "$SKIP" || ok=0
    fi
  else
    run_ctest "$dir" -L '^unit$' -E "$TSAN_SKIP" || ok=0
    if [ $CI = 0 ]; then
      run_ctest "$dir" -L '^e2e$' -E "$TSAN_E2E_SKIP" || ok=0
    fi
  fi
  check_reports "$kind" "$dir" || ok=0
  if [ $ok = 1 ]; then
    echo "sanitize.sh: $kind: clean"
  else
    echo "sanitize.sh: $kind: FAILED"
    status=1
  fi
done
exit $status
