#!/usr/bin/env bash
# Builds the two clients that the update tests install and restart into,
# each packed by scripts/package as a release is:
#
#   OUT/packages/quenmar-<old>-linux-x86_64.tar.gz   the installed client
#   OUT/packages/quenmar-<new>-linux-x86_64.tar.gz   the update it finds
#
# Both ask https://127.0.0.1:PORT/latest.json for updates and trust the
# throwaway minisign key OUT/key/quenmar.pub (made here once, without a
# password). One build folder serves both versions: the version reaches only
# the unit with the built-in configuration, so the second build recompiles
# that unit and links again. A package download that stays under 1 KiB/s
# ends after 12 s in these clients instead of the release's 60 s, so that
# the test of a stalled download stays short.
#
# Usage: build_update_clients.sh SOURCE_DIR OUT PORT OLD_VERSION NEW_VERSION
# JOBS sets the build's parallelism (default: the number of processors).
set -euo pipefail
src=$1 out=$2 port=$3 old=$4 new=$5

mkdir -p "$out/key" "$out/packages"
if [ ! -f "$out/key/quenmar.key" ] || [ ! -f "$out/key/quenmar.pub" ]; then
  rm -f "$out/key/quenmar.key" "$out/key/quenmar.pub"
  minisign -G -W -p "$out/key/quenmar.pub" -s "$out/key/quenmar.key" >/dev/null
fi
pubkey=$(base64 -w0 "$out/key/quenmar.pub")

# Unoptimised and without debug information: these clients only need to
# run, and compile fastest so.
for version in "$old" "$new"; do
  cmake -S "$src" -B "$out/build" -DCMAKE_BUILD_TYPE=E2E -DQUENMAR_TESTS=OFF \
    -DQUENMAR_DOWNLOAD_STALL_SECS=12 \
    -DQUENMAR_VERSION="$version" \
    -DQUENMAR_UPDATER_ENDPOINT="https://127.0.0.1:$port/latest.json" \
    -DQUENMAR_UPDATER_PUBKEY="$pubkey" >/dev/null
  cmake --build "$out/build" --target quen-mar -j "${JOBS:-$(nproc)}" >/dev/null
  "$src/scripts/package" --build-dir "$out/build" --no-build --out "$out/packages" >/dev/null
done
