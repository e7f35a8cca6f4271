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

# --missing: only name the packages a build would install first, one a line.
if [ "${1:-}" = --missing ]; then
  pkg_missing "${pkgs_camera[@]}"
  exit 0
fi
pkg_armhf
pkg_install "${pkgs_camera[@]}"

cmake --preset camera -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$build/root"
cmake --install "$build" --strip --prefix "$build/root" >/dev/null
echo "$build/root/sbin/update: $(stat -c %s "$build/root/sbin/update") bytes"
