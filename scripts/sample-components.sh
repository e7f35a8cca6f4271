#!/usr/bin/env bash
# Makes the files that README's package example names, in out/sample (or
# FOLDER): `update`, the camera's own program (the static armhf build of
# scripts/build-camera.sh, built when missing), and sample `u-boot.bin`,
# `uImage` and `rootfs.ubi`, which are filler text of about the real
# components' sizes, not images a camera could boot.
#
#   scripts/sample-components.sh [FOLDER]
#
# The package's command component must be the camera's armhf program:
# `update --analysis` on the camera extracts it and the camera's software
# runs it. mkupfw takes any file, so a host build of update would be packed
# without a word and fail only on the camera.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/out/sample}
camera_update=$repo/${CAMERA_BUILD_DIR:-build-armhf-camera}/root/sbin/update
if [ ! -x "$camera_update" ]; then
  echo "sample: building the camera's update (scripts/build-camera.sh)"
  bash "$repo/scripts/build-camera.sh"
fi
mkdir -p "$out"
cp "$camera_update" "$out/update"
# NAME KIB TEXT: KIB KiB of TEXT, line after line.
filler() {
  { yes "$3" || true; } | head -c $(($2 * 1024)) >"$out/$1"
}
filler u-boot.bin 180 "sample u-boot 1.0.5.2: filler, not a bootloader"
filler uImage 1400 "sample kernel 45.7.0.79: filler, not a kernel"
filler rootfs.ubi 2200 "sample root filesystem 45.7.0.79: filler, not a UBI image"
echo "sample: $out holds update (the camera's, armhf), u-boot.bin, uImage and rootfs.ubi"
