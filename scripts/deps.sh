#!/bin/bash
# Installs the Debian packages the project needs, when any is missing.
# As root it runs apt-get; otherwise it prints the one command to run.
set -euo pipefail

# A fresh minimal system lacks some of the basics too: git (to update the
# clone), passwd (useradd), media-types (/etc/mime.types), dpkg-dev and
# fakeroot (scripts/package.sh). clang with its runtime libraries builds the
# fuzz targets (libFuzzer); llvm's symbolizer names the sanitizers' frames.
# file is what CPack's dependency list needs (scripts/package.sh), lintian
# checks the packages (the package test runs it).
PACKAGES=(
  build-essential cmake pkg-config python3 git passwd media-types dpkg-dev fakeroot
  file lintian
  libgtest-dev libgmock-dev libbenchmark-dev
  libpam0g-dev libcrypt-dev libssl-dev libiso9660-dev
  genisoimage wodim growisofs dvd+rw-tools cdrdao isomd5sum
  sox mpg123 vorbis-tools lame xorriso
  python3-jsonschema python3-prometheus-client
  clang llvm libclang-rt-dev
)
if [ "${VD_WITH_BROWSER:-1}" = 1 ]; then
  PACKAGES+=(chromium)
  # Node.js and npm for the browser tests; a node that came with its own npm
  # (another build of nodejs) is kept as it is.
  command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
  command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
fi
# bench/run compares the status page with nginx serving a saved copy.
if [ "${VD_WITH_NGINX:-0}" = 1 ]; then
  PACKAGES+=(nginx-light)
fi

# The browser tests' npm modules (puppeteer-core, pinned by the lock file),
# installed into tests/browser/node_modules when missing or older than the
# lock file. It drives the system's chromium: no browser is downloaded.
# When npm cannot fetch them (no registry reachable) the rest goes on: the
# test command then says that the browser tests were left out, and fails.
browser_modules() {
  [ "${VD_WITH_BROWSER:-1}" = 1 ] || return 0
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  [ -f "$dir/package-lock.json" ] || return 0
  command -v npm >/dev/null 2>&1 || return 0
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "Installing the browser tests' npm modules"
    if ! (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error); then
      echo "deps.sh: the browser tests' npm modules could not be installed; the browser tests are left out" >&2
    fi
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  browser_modules
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:"
  echo "  apt-get install -y ${missing[*]}"
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
browser_modules
