#!/bin/bash
# Installs the Debian packages the project needs, when any is missing.
# As root it runs apt-get; otherwise it prints the one command to run.
set -euo pipefail

# A fresh minimal system lacks some of the basics too: git (to update the
# clone), passwd (useradd), media-types (/etc/mime.types), dpkg-dev and
# fakeroot (scripts/package.sh).
PACKAGES=(
  build-essential cmake pkg-config python3 git passwd media-types dpkg-dev fakeroot
  libgtest-dev libgmock-dev libbenchmark-dev
  libpam0g-dev libcrypt-dev libssl-dev libiso9660-dev
  genisoimage wodim growisofs dvd+rw-tools cdrdao
  sox mpg123 vorbis-tools lame xorriso
  python3-jsonschema python3-prometheus-client
)
if [ "${VD_WITH_BROWSER:-1}" = 1 ]; then
  PACKAGES+=(chromium)
fi
# bench/run compares the status page with nginx serving a saved copy.
if [ "${VD_WITH_NGINX:-0}" = 1 ]; then
  PACKAGES+=(nginx-light)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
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
