#!/bin/bash
# Makes the client bundle the station hands out: vidivovad-burn with every
# shared library it loads, the C library and its loader included, and a
# starter that runs it through that loader. So it runs on any Linux machine
# of the same architecture, whatever C library (or none) is installed there.
# (A static build is not used: static glibc loads its name-service modules
# at run time from the machine it runs on, which must then have the very
# glibc version it was built with.)
#
#   client-bundle.sh CLIENT VERSION OUTDIR     prints the path of the .tar.gz
set -euo pipefail
client="$1"
version="$2"
out="$3"
arch="$(uname -m)"
name="vidivovad-burn-$version-linux-$arch"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dir="$work/$name"
mkdir -p "$dir/lib"

install -m 0755 "$client" "$dir/lib/vidivovad-burn"
strip --strip-unneeded "$dir/lib/vidivovad-burn"
loader=""
# ldd lines: "libx.so.1 => /path (0x...)" and "/lib64/ld-linux-x86-64.so.2 (0x...)".
while read -r lib; do
  [ -n "$lib" ] || continue
  case "$(basename "$lib")" in
    ld-linux*) loader="$(basename "$lib")" ;;
  esac
  install -m 0644 "$(readlink -f "$lib")" "$dir/lib/$(basename "$lib")"
done < <(ldd "$client" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p')
[ -n "$loader" ] || { echo "client-bundle.sh: no loader found for $client" >&2; exit 1; }
chmod 0755 "$dir/lib/$loader"

cat > "$dir/vidivovad-burn" <<STARTER
#!/bin/sh
# The VIDivovad command-line client from the station's bundle: the program
# runs with the libraries beside it, through their own loader.
# Plain sh only: a link to the starter is followed where readlink exists.
self=\$0
# (No /dev/null: the bundle may run in a root that has none.)
case \$(command -v readlink) in ?*) self=\$(readlink -f "\$0") ;; esac
case \$self in */*) here=\${self%/*} ;; *) here=. ;; esac
exec "\$here/lib/$loader" --library-path "\$here/lib" --argv0 vidivovad-burn "\$here/lib/vidivovad-burn" "\$@"
STARTER
chmod 0755 "$dir/vidivovad-burn"
cat > "$dir/README" <<TEXT
vidivovad-burn $version, the command-line client of a VIDivovad station, for
Linux on $arch. Nothing needs to be installed: the folder holds the client and
the libraries it needs. Run it from here or through a link:

    ./vidivovad-burn --host STATION burn FOLDER --medium CD-R
    ./vidivovad-burn --help

The libraries are those of Debian's packages libc6, libstdc++6, libgcc-s1,
libssl3, libpam0g, libcrypt1, libaudit1 and libcap-ng0, under their licences.
TEXT

mkdir -p "$out"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$work" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
