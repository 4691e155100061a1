#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the consumer (a
# module that calls every public operation) against the installed tree twice,
# through find_package(QORTyx) and through pkg-config, and runs each against
# the installed local web services, batch server and CertUtil with a store of
# its own. Then checks the installed qortyx, and that a tree whose exchange
# module is missing fails the conversion with a reason that names it.
#
# Usage: run_consumer.sh BUILD SOURCE GENERATOR LIBDIR HELPER_DIR INCLUDE_DIR [FLAGS]
set -euo pipefail
BUILD=$1 SOURCE=$2 GENERATOR=$3 LIBDIR=$4 HELPER_DIR=$5 INCLUDE_DIR=$6 FLAGS=${7:-}
CONSUMER=$SOURCE/tests/install/consumer
WORK=$(mktemp -d /tmp/qortyx-install.XXXXXX)
PREFIX=$WORK/prefix
SERVICE=""
cleanup() {
  if [ -n "$SERVICE" ]; then kill "$SERVICE" 2>/dev/null; wait "$SERVICE" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "install test: $1" >&2
  [ $# -gt 1 ] && sed 's/^/    | /' "$2" >&2
  exit 1
}

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 ||
  fail "cmake --install failed" "$WORK/install.log"
for f in "$LIBDIR/libQORTyx.so" "$LIBDIR/libQORPlatform.so" "$LIBDIR/libQORPlatformExchange.so.1" \
    bin/qortyx bin/qor-storage-service "$HELPER_DIR/CertUtil" "$HELPER_DIR/QORBatchServer" \
    "$HELPER_DIR/qor-view-converter" \
    "$INCLUDE_DIR/QORTyxHelper.h" "$INCLUDE_DIR/QORTyxMappingAccess.h" "$INCLUDE_DIR/plm/QORPLMID.h" \
    "$INCLUDE_DIR/plm/QORIPLMComponent.h" "$INCLUDE_DIR/plm/QOROmbLifeCycleRootsBag.h" \
    "$INCLUDE_DIR/system/QORTypes.h" "$INCLUDE_DIR/system/QORResultCodes.def" \
    "$LIBDIR/cmake/QORTyx/QORTyxConfig.cmake" "$LIBDIR/cmake/QORTyx/QORTyxConfigVersion.cmake" \
    "$LIBDIR/cmake/QORTyx/QORTyxTargets.cmake" "$LIBDIR/pkgconfig/qortyx.pc" \
    share/doc/QORTyx/LICENSE; do
  [ -e "$PREFIX/$f" ] || fail "not installed: $f"
done
# The headers a caller needs and nothing of the implementation: no source,
# none of the services' own headers, no implementation class; the platform's
# headers only in their folders, as the includes name them.
[ -z "$(find "$PREFIX/include" -name '*.cpp')" ] || fail "sources installed"
for h in store/QORPLMStore.h plm/QORPLMComponent.h plm/QORAdpPLMIdentificator.h plm/QORPLMMeta.h \
    xml/QORXMLDOM.h json/QORJSON.h batch/QORBatchChannel.h mapping/QORDCIMpgServices.h \
    exchange/QORBRepInputDocument.h system/QORSystem.h; do
  [ -z "$(find "$PREFIX/include" -name "${h#*/}")" ] || fail "implementation header installed: $h"
done
[ -z "$(find "$PREFIX/$INCLUDE_DIR" -maxdepth 1 -name 'QOR*.h' ! -name 'QORTyx*.h')" ] ||
  fail "platform headers installed beside the exported ones"

# The consumer, through CMake and through pkg-config.
cmake -S "$CONSUMER" -B "$WORK/cmake-build" -G "$GENERATOR" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$FLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$FLAGS" \
  >"$WORK/cmake.log" 2>&1 || fail "find_package(QORTyx) consumer does not configure" "$WORK/cmake.log"
cmake --build "$WORK/cmake-build" >"$WORK/cmake.log" 2>&1 ||
  fail "find_package(QORTyx) consumer does not build" "$WORK/cmake.log"
export PKG_CONFIG_PATH=$PREFIX/$LIBDIR/pkgconfig
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $FLAGS "$CONSUMER/main.cpp" -o "$WORK/pkg-config-consumer" \
  $(pkg-config --cflags --libs qortyx) -Wl,-rpath,"$(pkg-config --variable=libdir qortyx)" \
  >"$WORK/pc.log" 2>&1 || fail "pkg-config consumer does not build" "$WORK/pc.log"

# The sample package's root is its first reference.
MANIFEST=$SOURCE/samples/package/bolt_assembly.kvdx.xml
ROOT_ID=$(sed -n 's/.*<UniqueID External="\([^"]*\)".*/\1/p' "$MANIFEST" | head -n 1)

run() {  # run NAME CONSUMER: the consumer against a fresh service and store
  local dir=$WORK/$1
  mkdir -p "$dir/home" "$dir/files" "$dir/conversion"
  cp -r "$SOURCE/samples/part" "$SOURCE/samples/package" "$dir/"
  cp "$SOURCE/samples/part/bolt.QORPart" "$dir/conversion/"
  mkfifo "$dir/service.fifo"
  "$PREFIX/bin/qor-storage-service" --port 0 --store "$dir/home/plm.db" --files "$dir/files" \
    >"$dir/service.fifo" 2>"$dir/service.log" &
  SERVICE=$!
  local fd url
  exec {fd}<"$dir/service.fifo"
  read -r -t 60 url <&"$fd" || fail "$1: the installed service gave no URL" "$dir/service.log"
  WendraUrl=$url QOR_HOME=$dir/home QOR_SECURITY_CONTEXT="Installer.Checking Works.Common Space" \
    "$2" "$dir" "WASHER-INSTALL-$1" "$ROOT_ID" >"$dir/out" 2>&1 ||
    fail "$1 consumer failed" "$dir/out"
  kill "$SERVICE"
  wait "$SERVICE" 2>/dev/null || true
  SERVICE=""
  exec {fd}<&-
}
run cmake "$WORK/cmake-build/consumer"
run pkg-config "$WORK/pkg-config-consumer"

# The installed command line finds its libraries from where it lies.
mkdir -p "$WORK/data"
echo x >"$WORK/data/part.stp"
out=$("$PREFIX/bin/qortyx" find-file "$WORK/data" .STP)
[ "$out" = "$(printf 'file: %s\nresult: 0x00000000' "$WORK/data/part.stp")" ] ||
  fail "installed qortyx printed: $out"

# Without its exchange module, the conversion cannot create its documents.
rm "$PREFIX/$LIBDIR/libQORPlatformExchange.so.1"
mkdir -p "$WORK/missing"
cp "$SOURCE/samples/part/bolt.QORPart" "$WORK/missing/"
status=0
"$PREFIX/bin/qortyx" hvl "$WORK/missing/bolt.QORPart" >"$WORK/missing.out" 2>"$WORK/missing.err" ||
  status=$?
[ $status -eq 1 ] && grep -q '^result: 0x80004001$' "$WORK/missing.out" &&
  grep -q 'libQORPlatformExchange.so.1' "$WORK/missing.err" ||
  fail "hvl without the exchange module (exit $status)" "$WORK/missing.err"
