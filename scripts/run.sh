#!/bin/bash
# Builds the daemon and runs it in the foreground against a virtual drive
# farm (a CD writer, a DVD writer and a reader), with a self-contained
# runtime tree. Safe to repeat: the tree, the farm and the configuration are
# kept between runs.
#
#   scripts/run.sh                 lay out the tree and start the daemon
#   scripts/run.sh --layout-only   lay out the tree, print how to start it
#
# Where the tree goes: $VD_RUN_DIR when set; as root /var/lib/vidivovad-demo,
# because the daemon gives up root for the user zktserve, who may not be able
# to enter the clone (root's home directory is 0700); otherwise run/ in the
# clone.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${VD_BUILD_DIR:-$ROOT/build}"
PORT="${VD_PORT:-12411}"
LAYOUT_ONLY=0
for arg in "$@"; do
  case "$arg" in
    --layout-only) LAYOUT_ONLY=1 ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $arg (see run.sh --help)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  IS_ROOT=1
  RUN="${VD_RUN_DIR:-/var/lib/vidivovad-demo}"
else
  IS_ROOT=0
  RUN="${VD_RUN_DIR:-$ROOT/run}"
fi
# Everything in the tree must be readable by the daemon's user, whatever
# umask the caller has.
umask 022

VD_WITH_BROWSER=0 "$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh"

mkdir -p "$RUN"/{etc,spool,log,projects,export,bin,tools}

# The web directory: a copy as root (the daemon's user may not reach the
# clone), a link to the clone otherwise.
if [ "$IS_ROOT" -eq 1 ]; then
  rm -rf "$RUN/http.new"
  cp -R "$ROOT/http" "$RUN/http.new"
  rm -rf "$RUN/http"
  mv "$RUN/http.new" "$RUN/http"
else
  [ -d "$RUN/http" ] && [ ! -L "$RUN/http" ] && rm -rf "$RUN/http"
  ln -sfn "$ROOT/http" "$RUN/http"
fi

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
  "$SIMDRIVE" create "$RUN/farm" --writer cd --writer dvd --reader --pace "${VD_FARM_PACE:-real}"
  # The daemon does not learn in simulation whether a DVD is blank, so it
  # appends with -M: let the first such session write the disc.
  "$SIMDRIVE" blank-append write
  "$SIMDRIVE" insert reader2 CD-ROM --written
fi
# The simulators that run set-user-id root ignore VIDIVOVAD_FARM and read
# the farm's place from farm.path beside themselves.
# tools/mkisofs is a copy, not a link, so it reads the file of its own folder.
for d in "$RUN/bin" "$RUN/tools"; do
  echo "$RUN/farm" > "$d/farm.path"
  chmod 0644 "$d/farm.path"
done

# A demo runs without hands: an opened tray gets a fresh medium of the kind
# the job's tool asks for (a blank CD-R for cdrecord, a blank DVD+R for
# growisofs, a written CD-RW or DVD+RW to blank); the reader gets its master
# back after a copy has ejected it. A farm made by older simulators knows one
# fixed type per drive only: CD-R, so that CD jobs work on either writer.
if "$SIMDRIVE" --help 2>&1 | grep -q 'autoload DRIVE auto'; then
  "$SIMDRIVE" autoload cd0 auto
  "$SIMDRIVE" autoload dvd1 auto
  "$SIMDRIVE" autoload reader2 auto
else
  "$SIMDRIVE" autoload cd0 CD-R
  "$SIMDRIVE" autoload dvd1 CD-R
fi

if [ "$IS_ROOT" -eq 1 ]; then
  RUNUSER=zktserve
  if ! id "$RUNUSER" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$RUNUSER"
  fi
  RUNGROUP="$(id -gn "$RUNUSER")"
else
  RUNUSER="$(id -un)"
  RUNGROUP="$(id -gn)"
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
fi
# The port of an existing tree follows VD_PORT when it is given.
if [ -n "${VD_PORT:-}" ]; then
  sed -i "s/^portNo *=.*/portNo = $PORT/" "$CONFIG"
else
  PORT="$(sed -n 's/^portNo *= *\([0-9]*\).*/\1/p' "$CONFIG" | tail -n 1)"
  PORT="${PORT:-12411}"
fi
printf 'user = %s\ngroup = %s\n' "$RUNUSER" "$RUNGROUP" > "$CONFIG-root"

# Accounts are added with ZIZaroruvo; the file must exist for the checks.
[ -f "$RUN/etc/accounts" ] || install -m 0600 /dev/null "$RUN/etc/accounts"
[ -f "$RUN/etc/mime.types" ] || { [ -f /etc/mime.types ] && cp /etc/mime.types "$RUN/etc/mime.types"; } || true

# The demo account: made once, with a fresh random password that is kept
# only in the tree (demo-account, readable by root alone) and printed at
# every run.
DEMO_USER=demo
DEMO_FILE="$RUN/etc/demo-account"
if [ ! -s "$DEMO_FILE" ]; then
  DEMO_PASSWORD="$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)"
  if ! printf '%s\n' "$DEMO_PASSWORD" | VIDivovadConfig="$CONFIG" "$BUILD/ZIZaroruvo" "$DEMO_USER" >/dev/null; then
    # The account is there from an earlier tree: it gets the new password.
    printf '%s\n' "$DEMO_PASSWORD" | VIDivovadConfig="$CONFIG" "$BUILD/VUDavazar" "$DEMO_USER" >/dev/null
  fi
  (umask 077 && printf '%s %s\n' "$DEMO_USER" "$DEMO_PASSWORD" > "$DEMO_FILE.new")
  mv -f "$DEMO_FILE.new" "$DEMO_FILE"
fi
chmod 0600 "$DEMO_FILE"
read -r DEMO_USER DEMO_PASSWORD < "$DEMO_FILE"

# The files of the configuration directory the daemon writes are its own;
# the first run applies it again once the daemon has made them.
own_daemon_files() {
  [ "$IS_ROOT" -eq 1 ] || return 0
  for f in config greeting waitForCD password accounts; do
    if [ -e "$RUN/etc/$f" ] && [ ! -L "$RUN/etc/$f" ]; then
      chown "$RUNUSER:$RUNGROUP" "$RUN/etc/$f"
    fi
  done
}

if [ "$IS_ROOT" -eq 1 ]; then
  # The tree and the configuration directory stay root's, and so does
  # config-root, which names the daemon's user: the daemon owns only the
  # files it writes and the directories it works in.
  chown root:root "$RUN" "$RUN/etc" "$CONFIG-root" "$DEMO_FILE"
  chmod 0755 "$RUN" "$RUN/etc"
  chmod 0644 "$CONFIG-root"
  own_daemon_files
  chown -R "$RUNUSER:$RUNGROUP" "$RUN"/{spool,log,projects,export,farm}
  # Every program of the farm shares its files through the farm's group
  # (a farm made by older simulators gets the modes once here).
  chmod -R g+rwX "$RUN/farm"
  find "$RUN/farm" -type d -exec chmod g+s {} +
  # What must run with root rights: owned by root, set-user-id, runnable
  # by the daemon's group only.
  for p in cdrecord-dummy cdrdao-dummy ZODuvirud-dummy setScheduler VERavezEziv; do
    chown "root:$RUNGROUP" "$RUN/bin/$p"
    chmod 4750 "$RUN/bin/$p"
  done
  chown "root:$RUNGROUP" "$RUN/tools/mkisofs"
  chmod 4750 "$RUN/tools/mkisofs"
fi

CLIENT="$BUILD/tools/client/vidivovad-burn --port $PORT"
cat <<MSG

Runtime tree:     $RUN (configuration in $RUN/etc, simulated drives in $RUN/farm)
MSG
if [ "$IS_ROOT" -eq 1 ]; then
  echo "The daemon runs as the user $RUNUSER."
else
  cat <<MSG
Not root: the daemon runs as $RUNUSER, and it cannot burn. Burning needs
helper programs (cdrecord, cdrdao, mkisofs, setScheduler, the verify tool)
that are owned by root and set-user-id root, and only root can make them so.
The daemon starts, but its configuration check names the first such helper
and it refuses clients. Run this script as root instead:
  sudo $ROOT/scripts/run.sh
MSG
fi

START=(env VIDivovadConfig="$CONFIG" VIDIVOVAD_FARM="$RUN/farm" BINDIR="$RUN/bin"
       TOOLSDIR="$RUN/tools" HTTPDIR="$RUN/http" LOGDIR="$RUN/log" SPOOLDIR="$RUN/spool"
       PROJECTSDIR="$RUN/projects" EXPORTDIR="$RUN/export" pidFile="$RUN/VIDivovad.pid"
       "$BUILD/VIDivovad" --fg --stdout)
if [ "$LAYOUT_ONLY" -eq 1 ]; then
  echo "Start the daemon with:"
  echo "  cd $RUN && ${START[*]}"
  exit 0
fi

cat <<MSG

VIDivovad starts on port $PORT.
  Web interface:   http://localhost:$PORT/
  Editor password: the file $RUN/etc/password
  Demo account:    user $DEMO_USER, password $DEMO_PASSWORD (also in $DEMO_FILE);
                   anonymous use is open too: leave both login fields empty
  Burn a folder:   $CLIENT burn /usr/share/doc/bash --medium CD-R
  Burn a DVD:      $CLIENT burn /usr/share/doc/bash --medium DVD+R
  Audio CD:        $CLIENT burn TRACK.wav TRACK.mp3 TRACK.ogg
  Blank a CD-RW:   $CLIENT blank fast --medium CD-RW
  Copy a CD:       $CLIENT copy --medium CD-R
  Save an image:   $CLIENT image /usr/share/doc/bash -o bash.iso
  Drives:          VIDIVOVAD_FARM=$RUN/farm $SIMDRIVE list
Stop with Ctrl-C.

MSG
# The daemon's user may not enter the caller's directory.
cd "$RUN"
PIDFILE="$RUN/VIDivovad.pid"
rm -f "$PIDFILE"
"${START[@]}" &
daemon=$!
# Ctrl-C or a TERM ends the daemon and takes its pid file away. (The
# daemon itself ignores the terminal's SIGINT: it runs in the background
# of this script.)
stop_daemon() {
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -f "$PIDFILE"
  exit "$1"
}
trap 'stop_daemon 130' INT
trap 'stop_daemon 143' TERM
# The daemon writes its pid file after it made its missing files (greeting,
# waitForCD, password) as root: they become its own, as on every later run.
for _ in $(seq 1 100); do
  [ -s "$PIDFILE" ] && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
own_daemon_files
status=0
wait "$daemon" || status=$?
rm -f "$PIDFILE"
exit "$status"
