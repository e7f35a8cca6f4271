#!/usr/bin/env bash
# Builds the camera's `update`: a fully static, stripped program for the
# 32-bit ARM Cortex-A7 (armhf), made with Debian's cross compiler, which is
# installed when missing, with libsodium for armhf (package signatures) and
# zlib for armhf (the CRC-32), both linked statically, through Debian's
# multiarch, and nlohmann-json (header-only,
# the same for every architecture). The result is the install tree in
# build-armhf-camera/root (sbin/update, bin/mkupfw and the manual pages);
# copy root/sbin/update to the camera.
#
#   scripts/build-camera.sh [--missing]
#
# --missing names the packages a build would install, and does nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/installed.sh
build=${CAMERA_BUILD_DIR:-build-armhf-camera}
# The install prefix must be absolute; a relative folder is taken from here.
case $build in /*) ;; *) build=$PWD/$build ;; esac

need=()
for pkg in cmake make g++-arm-linux-gnueabihf libsodium-dev:armhf zlib1g-dev:armhf nlohmann-json3-dev; do
  pkg_installed "$pkg" || need+=("$pkg")
done
# --missing: only name the packages a build would install first, one a line.
if [ "${1:-}" = --missing ]; then
  [ ${#need[@]} -eq 0 ] || printf '%s\n' "${need[@]}"
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATE_STATIC=ON -DUPDATE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$build/root"
cmake --install "$build" --strip --prefix "$build/root" >/dev/null
echo "$build/root/sbin/update: $(stat -c %s "$build/root/sbin/update") bytes"
