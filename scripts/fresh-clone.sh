#!/bin/bash
# The README's first steps as a new user meets them: a fresh clone of this
# repository's HEAD, then the README's two commands in the README's order
# (the run command, stopped with Ctrl-C once its server answers, then the
# test command), and a check that the test command ran the browser tests.
# It builds and runs the whole suite once more, so it takes as long as the
# test command and is not part of CI. Needs root, as the README does.
#
#   scripts/fresh-clone.sh [DIR]   clone into DIR (default: a new folder in /tmp)
#
# The demo tree of the run command goes to a tmpfs in a private mount
# namespace, so this machine's own demo tree is left alone; the server
# listens on a free port (VD_PORT). Bounded: the run command gets
# VD_FRESH_RUN_SECONDS (default 1200) to answer, the test command
# VD_FRESH_TEST_SECONDS (default 5400).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-clone.sh: needs root, as the README's commands do" >&2
  exit 2
fi
if [ -z "${VD_FRESH_INSIDE:-}" ]; then
  export VD_FRESH_INSIDE=1
  exec unshare --mount --propagation private "$0" "$@"
fi
mount -t tmpfs -o mode=0755 vd-fresh-demo /var/lib/vidivovad-demo 2>/dev/null || {
  mkdir -p /var/lib/vidivovad-demo
  mount -t tmpfs -o mode=0755 vd-fresh-demo /var/lib/vidivovad-demo
}

CLONE="${1:-$(mktemp -d /tmp/vd-fresh-XXXXXX)/VIDivovad}"
git clone --quiet "$ROOT" "$CLONE"
cd "$CLONE"

# The two commands, in the README's order: the indented lines of its first steps.
mapfile -t COMMANDS < <(sed -n '/^## First steps/,/^## /s/^    \(scripts\/[a-z.]*\)$/\1/p' README.md | head -n 2)
if [ "${COMMANDS[*]}" != "scripts/run.sh scripts/test.sh" ]; then
  echo "fresh-clone.sh: the README's first steps are not the run and the test command: ${COMMANDS[*]}" >&2
  exit 1
fi

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
echo "== ${COMMANDS[0]} (port $port)"
# With job control the run command is a job of its own that takes SIGINT as
# from a terminal's Ctrl-C (a plain background command would ignore it).
set -m
VD_PORT="$port" "${COMMANDS[0]}" >run.out 2>&1 </dev/null &
run=$!
set +m
deadline=$((SECONDS + ${VD_FRESH_RUN_SECONDS:-1200}))
until python3 - "$port" <<'EOF'
import socket, sys, time
got = b""
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    s.sendall(b"ZKTP\n")
    deadline = time.time() + 20
    while b"OK connected" not in got and time.time() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
except OSError:
    pass
sys.exit(0 if b"OK connected" in got else 1)
EOF
do
  if ! kill -0 "$run" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    tail -n 40 run.out
    echo "fresh-clone.sh: the run command's server did not answer" >&2
    kill -INT "$run" 2>/dev/null || true
    exit 1
  fi
  sleep 1
done
kill -INT "$run"
wait "$run" || true
if [ -e /var/lib/vidivovad-demo/VIDivovad.pid ]; then
  echo "fresh-clone.sh: the pid file stays after Ctrl-C" >&2
  exit 1
fi

echo "== ${COMMANDS[1]}"
status=0
timeout "${VD_FRESH_TEST_SECONDS:-5400}" "${COMMANDS[1]}" >test.out 2>&1 </dev/null || status=$?
tail -n 15 test.out
if ! tail -n 3 test.out | grep -Eq '^test\.sh: [1-9][0-9]* browser tests ran$'; then
  echo "fresh-clone.sh: the test command did not run the browser tests" >&2
  exit 1
fi
browser_passed="$(cd build && ctest -N -L browser | grep -c '^ *Test *#')"
echo "fresh-clone.sh: the README's commands ran in order; $browser_passed browser tests were part of the run (test command status $status)"
exit "$status"
