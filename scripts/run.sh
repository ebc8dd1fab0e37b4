#!/bin/bash
# Builds the daemon and runs it in the foreground against a virtual drive
# farm (a CD writer, a DVD writer and a reader), with a self-contained
# runtime tree in run/ (or $VD_RUN_DIR). Safe to repeat: the tree, the
# farm and the configuration are kept between runs.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_BUILD_DIR:-$ROOT/build}"
RUN="${VD_RUN_DIR:-$ROOT/run}"
PORT="${VD_PORT:-12411}"

VD_WITH_BROWSER=0 "$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"

mkdir -p "$RUN"/{etc,spool,log,projects,export,bin,tools}
ln -sfn "$ROOT/http" "$RUN/http"

# Programs the daemon finds by the bin rule ($BINDIR/NAME).
for p in sim/cdrecord-dummy sim/cdrdao-dummy sim/growisofs-dummy \
         sim/dvd+rw-format-dummy sim/dvd+rw-mediainfo-dummy sim/ZODuvirud-dummy \
         sim/simdrive rootgate/VERavezEziv verify/ZODuvirud setscheduler/setScheduler; do
  install -m 0755 "$BUILD/tools/$p" "$RUN/bin/"
done
# The internal tools directory: mkisofs is genisoimage behind the farm's
# multisession wrapper; readcd is readom.
install -m 0755 "$BUILD/tools/sim/mkisofs-sim" "$RUN/tools/mkisofs"
ln -sfn /usr/bin/readom "$RUN/tools/readcd"
ln -sfn "$RUN/bin/cdrecord-dummy" "$RUN/tools/cdrecord"
ln -sfn "$RUN/bin/cdrdao-dummy" "$RUN/tools/cdrdao"

export VIDIVOVAD_FARM="$RUN/farm"
SIMDRIVE="$RUN/bin/simdrive"
if [ ! -f "$RUN/farm/farm.conf" ]; then
  "$SIMDRIVE" create "$RUN/farm" --writer cd --writer dvd --reader --pace real
  # The daemon does not learn in simulation whether a DVD is blank, so it
  # appends with -M: let the first such session write the disc.
  "$SIMDRIVE" blank-append write
  # A demo runs without hands: an opened tray gets a fresh blank medium.
  # CD jobs may go to either writer; for DVD jobs switch the DVD writer with
  # "simdrive autoload dvd1 DVD+RW" (or DVD-R, DVD+R, ...).
  "$SIMDRIVE" autoload cd0 CD-R
  "$SIMDRIVE" autoload dvd1 CD-R
  "$SIMDRIVE" insert reader2 CD-ROM --written
fi

if [ "$(id -u)" -eq 0 ]; then
  RUNUSER=zktserve
  if ! id "$RUNUSER" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$RUNUSER"
  fi
  RUNGROUP="$(id -gn "$RUNUSER")"
  chown -R "$RUNUSER:$RUNGROUP" "$RUN"/{etc,spool,log,projects,export,farm}
  # What must run with root rights: owned by root, set-user-id, runnable
  # by the daemon's group only.
  for p in cdrecord-dummy cdrdao-dummy ZODuvirud-dummy setScheduler VERavezEziv; do
    chown "root:$RUNGROUP" "$RUN/bin/$p"
    chmod 4750 "$RUN/bin/$p"
  done
  chown "root:$RUNGROUP" "$RUN/tools/mkisofs"
  chmod 4750 "$RUN/tools/mkisofs"
else
  RUNUSER="$(id -un)"
  RUNGROUP="$(id -gn)"
  echo "Not root: the daemon runs as $RUNUSER; its checks will ask for the"
  echo "root helpers to be set-user-id root (run this script as root instead)."
fi

CONFIG="$RUN/etc/config"
if [ ! -f "$CONFIG" ]; then
  cat > "$CONFIG" <<CONF
simulation = on
portNo = $PORT
spoolDir = $RUN/spool
logDir = $RUN/log
projectsDir = $RUN/projects
exportDir = $RUN/export
httpDir = $RUN/http
dvd+rw-mediainfoPath = $RUN/bin/dvd+rw-mediainfo-dummy
MP3decoding = on
oggDecoding = on
CONF
  printf 'user = %s\ngroup = %s\n' "$RUNUSER" "$RUNGROUP" > "$CONFIG-root"
  [ "$(id -u)" -eq 0 ] && chown "$RUNUSER:$RUNGROUP" "$CONFIG" "$CONFIG-root"
fi

# Accounts are added with ZIZaroruvo; the file must exist for the checks.
[ -f "$RUN/etc/accounts" ] || install -m 0600 /dev/null "$RUN/etc/accounts"
[ -f "$RUN/etc/mime.types" ] || { [ -f /etc/mime.types ] && cp /etc/mime.types "$RUN/etc/mime.types"; } || true
if [ "$(id -u)" -eq 0 ]; then
  chown "$RUNUSER:$RUNGROUP" "$RUN/etc/accounts"
fi

export VIDivovadConfig="$CONFIG"
export BINDIR="$RUN/bin" TOOLSDIR="$RUN/tools" HTTPDIR="$RUN/http" LOGDIR="$RUN/log"
export SPOOLDIR="$RUN/spool" PROJECTSDIR="$RUN/projects" EXPORTDIR="$RUN/export"
export pidFile="$RUN/VIDivovad.pid"

cat <<MSG

VIDivovad starts on port $PORT (simulated drives in $RUN/farm).
  Web interface:  http://localhost:$PORT/
  Editor password: the file $RUN/etc/password
  Burn a folder:  $ROOT/tools/client/vdclient.py --port $PORT burn /usr/share/doc/bash --medium CD-R
  Drives:         VIDIVOVAD_FARM=$RUN/farm $SIMDRIVE list
Stop with Ctrl-C.

MSG
exec "$BUILD/VIDivovad" --fg --stdout
