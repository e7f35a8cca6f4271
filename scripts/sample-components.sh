#!/usr/bin/env bash
# Makes the files that README's package example names, in out/sample (or
# FOLDER): `update`, the camera's own program (the static armhf build of
# scripts/build-camera.sh, built when missing, which first installs the
# armhf cross toolchain and may upgrade the host's C library: the script
# says so before it starts), and sample `u-boot.bin`,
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
  echo "sample: the camera's update is not built yet: building it (scripts/build-camera.sh)"
  mapfile -t missing < <(bash "$repo/scripts/build-camera.sh" --missing)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "sample: first, apt-get installs on this host: ${missing[*]}"
    echo "sample: with their dependencies: the armhf cross toolchain (some 36 packages),"
    echo "sample: and dpkg is given the armhf architecture. Installing libraries for"
    echo "sample: armhf can upgrade this host's C library (libc6) to the same version."
  fi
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
