#!/usr/bin/env bash
# Makes the Debian package of the build, unpacks it (dpkg-deb -x) into a
# throw-away folder and, from there alone, runs qortyx --version and a package
# import (the batch server found beside the platform library, the libraries
# through the programs' own run paths). Then checks what the package holds
# and that its dependencies name the Debian package of every library that a
# file of it needs, and of each library the platform loads on first use.
#
# Usage: run_package.sh BUILD SOURCE LAZY_LIBRARIES (colon-separated paths)
set -euo pipefail
BUILD=$1 SOURCE=$2 LAZY=$3
WORK=$(mktemp -d /tmp/qortyx-package.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() {
  echo "package test: $1" >&2
  [ $# -gt 1 ] && sed 's/^/    | /' "$2" >&2
  exit 1
}

(cd "$BUILD" && cpack -G DEB -B "$WORK/out") >"$WORK/cpack.log" 2>&1 ||
  fail "cpack -G DEB failed" "$WORK/cpack.log"
DEB=$(ls "$WORK"/out/*.deb)
ROOT=$WORK/root
dpkg-deb -x "$DEB" "$ROOT"
USR=$ROOT/usr

for f in bin/qortyx bin/qor-storage-service libexec/qortyx/QORBatchServer libexec/qortyx/CertUtil \
    include/QORTyx/QORTyxHelper.h share/man/man1/qortyx.1 \
    share/bash-completion/completions/qortyx share/doc/QORTyx/LICENSE \
    share/doc/QORTyx/README.md share/doc/QORTyx/docs/json/list.schema.json; do
  [ -e "$USR/$f" ] || fail "not in the package: $f"
done
ls "$USR"/lib*/libQORTyx.so.1 "$USR"/lib*/libQORPlatformExchange.so.1 >/dev/null 2>&1 ||
  fail "the libraries are not in the package"

# Nothing of the build tree or the environment may help the unpacked programs.
unset LD_LIBRARY_PATH QOR_BATCH_SERVER QOR_CERTUTIL QOR_PLM_STORE
export QOR_HOME=$WORK/home
for program in bin/qortyx bin/qor-storage-service libexec/qortyx/QORBatchServer; do
  ldd "$USR/$program" >"$WORK/ldd.txt" 2>&1 || fail "ldd $program failed" "$WORK/ldd.txt"
  grep -q "not found" "$WORK/ldd.txt" && fail "$program misses a library" "$WORK/ldd.txt"
  grep 'libQOR' "$WORK/ldd.txt" | grep -vq "=> $USR/" &&
    fail "$program finds a library of ours outside the package" "$WORK/ldd.txt"
done

"$USR/bin/qortyx" --version >"$WORK/version.txt" 2>&1 || fail "qortyx --version failed" "$WORK/version.txt"
grep -q '^qortyx [0-9]' "$WORK/version.txt" || fail "qortyx --version" "$WORK/version.txt"
MANIFEST=$SOURCE/samples/package/bolt_assembly.kvdx.xml
"$USR/bin/qortyx" --quiet import-package "$MANIFEST" >"$WORK/import.txt" 2>&1 ||
  fail "the package import failed" "$WORK/import.txt"
grep -q '^result: 0x00000000$' "$WORK/import.txt" || fail "the package import" "$WORK/import.txt"
"$USR/bin/qortyx" root "$MANIFEST" >"$WORK/root.txt" 2>&1 || fail "root failed" "$WORK/root.txt"
grep -Eq '^plmid: [0-9A-F]{32}$' "$WORK/root.txt" || fail "the root was not imported" "$WORK/root.txt"

# The declared dependencies: the package of each library that a file of the
# package needs (its own libraries aside) and of each library loaded later.
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
declared() { [[ ", $DEPENDS," == *", $1 "* || ", $DEPENDS," == *", $1,"* ]]; }
libraries=()
while IFS= read -r -d '' f; do
  readelf -h "$f" >/dev/null 2>&1 || continue
  while read -r needed; do
    [[ $needed == libQOR* ]] && continue
    path=$(ldd "$f" | awk -v n="$needed" '$1 == n { print $3 }')
    [ -n "$path" ] && libraries+=("$path")
  done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done < <(find "$USR" -type f -print0)
IFS=: read -ra lazy <<<"$LAZY"
libraries+=("${lazy[@]}")
# The package that holds a library file, under the name dpkg gave it (/lib
# and /usr/lib are one folder).
owner() {
  local path
  for path in "$1" "${1#/usr}" "/usr$1"; do
    dpkg-query -S "$path" 2>/dev/null | head -n1 | sed 's/[:,].*//' | grep . && return 0
  done
  return 1
}
for library in $(printf '%s\n' "${libraries[@]}" | sort -u); do
  package=$(owner "$library") || fail "no Debian package holds $library"
  declared "$package" || fail "Depends does not name $package (for $library): $DEPENDS"
done
for p in libcurl4 libxml2 libsqlite3-0 libstdc++6; do
  declared "$p" || fail "Depends does not name $p: $DEPENDS"
done
echo "package test: $(basename "$DEB") runs from $ROOT; Depends: $DEPENDS"
