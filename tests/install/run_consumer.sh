#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the consumer (a
# module that calls every public operation) against the installed tree twice,
# through find_package(QORTyx) and through pkg-config, and runs each against
# the installed local web services, batch server and CertUtil with a store of
# its own: the first with its trace off, the second with its trace in a file.
# Builds the example of examples/import_part as a C++14 project (the
# package raises it to C++17) and runs it the same way. Then checks the
# installed qortyx, and that a tree whose exchange module is missing fails
# the conversion with a reason that names it.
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
# The example, from a project that asks for C++14 only.
EXAMPLE=$SOURCE/examples/import_part
cmake -S "$EXAMPLE" -B "$WORK/example-build" -G "$GENERATOR" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_CXX_STANDARD=14 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "-DCMAKE_CXX_FLAGS=$FLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$FLAGS" >"$WORK/example.log" 2>&1 ||
  fail "the example does not configure" "$WORK/example.log"
cmake --build "$WORK/example-build" >"$WORK/example.log" 2>&1 ||
  fail "the example does not build" "$WORK/example.log"
grep -qE -- '-std=(c|gnu)\+\+17' "$WORK/example-build/compile_commands.json" ||
  fail "the C++14 example was not raised to C++17" "$WORK/example-build/compile_commands.json"
export PKG_CONFIG_PATH=$PREFIX/$LIBDIR/pkgconfig
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $FLAGS "$CONSUMER/main.cpp" -o "$WORK/pkg-config-consumer" \
  $(pkg-config --cflags --libs qortyx) -Wl,-rpath,"$(pkg-config --variable=libdir qortyx)" \
  >"$WORK/pc.log" 2>&1 || fail "pkg-config consumer does not build" "$WORK/pc.log"

# The sample package's root is its first reference.
MANIFEST=$SOURCE/samples/package/bolt_assembly.kvdx.xml
ROOT_ID=$(sed -n 's/.*<UniqueID External="\([^"]*\)".*/\1/p' "$MANIFEST" | head -n 1)

# run NAME TRACE PROGRAM ARG...: the program against a fresh service and
# store, with QOR_TRACE=TRACE. In the arguments, "@DIR@" is the run's folder
# (which holds part/, package/ and conversion/, a copy of the part file) and
# "@URL@" the service's URL; without "@URL@", the URL goes in WendraUrl.
run() {
  local name=$1 trace=$2 program=$3
  local dir=$WORK/$name
  shift 3
  mkdir -p "$dir/home" "$dir/files" "$dir/conversion"
  cp -r "$SOURCE/samples/part" "$SOURCE/samples/package" "$dir/"
  cp "$SOURCE/samples/part/bolt.QORPart" "$dir/conversion/"
  mkfifo "$dir/service.fifo"
  "$PREFIX/bin/qor-storage-service" --port 0 --store "$dir/home/plm.db" --files "$dir/files" \
    >"$dir/service.fifo" 2>"$dir/service.log" &
  SERVICE=$!
  local fd url a args=() launcher=()
  exec {fd}<"$dir/service.fifo"
  read -r -t 60 url <&"$fd" || fail "$name: the installed service gave no URL" "$dir/service.log"
  for a in "$@"; do
    a=${a//@DIR@/$dir}
    args+=("${a//@URL@/$url}")
  done
  [[ "$*" == *@URL@* ]] || launcher=("WendraUrl=$url")
  env "${launcher[@]}" QOR_TRACE="$trace" QOR_HOME="$dir/home" \
    QOR_SECURITY_CONTEXT="Installer.Checking Works.Common Space" \
    "$program" "${args[@]}" >"$dir/out" 2>&1 || fail "$name failed" "$dir/out"
  kill "$SERVICE"
  wait "$SERVICE" 2>/dev/null || true
  SERVICE=""
  exec {fd}<&-
}
# The consumer's operations trace: with the trace off, none of its lines is
# a trace line; with the trace in a file, the file has them instead.
run cmake off "$WORK/cmake-build/consumer" @DIR@ WASHER-INSTALL-cmake "$ROOT_ID"
! grep -q '^=== ' "$WORK/cmake/out" || fail "a trace line with QOR_TRACE=off" "$WORK/cmake/out"
run pkg-config "$WORK/trace.log" "$WORK/pkg-config-consumer" @DIR@ WASHER-INSTALL-pkg-config \
  "$ROOT_ID"
! grep -q '^=== ' "$WORK/pkg-config/out" ||
  fail "a trace line on the output with QOR_TRACE=FILE" "$WORK/pkg-config/out"
grep -q '^=== QORTyxHelper::ImportKVDXFile --- in ---===$' "$WORK/trace.log" ||
  fail "no trace line in the QOR_TRACE file" "$WORK/trace.log"
[ "$(stat -c %a "$WORK/trace.log")" = 600 ] || fail "the trace file is not owner-only"
# The example names the launcher on its command line, as the client does.
run example stdout "$WORK/example-build/import_part" -WendraUrl @URL@ @DIR@/part WASHER-EXAMPLE \
  "Plain washer M8"
grep -q '^object: [0-9A-F]\{32\}$' "$WORK/example/out" &&
  grep -q '^plmid: [0-9A-F]\{32\}$' "$WORK/example/out" &&
  grep -qx "visualization: $WORK/example/part/bolt.hvl" "$WORK/example/out" ||
  fail "the example printed" "$WORK/example/out"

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
