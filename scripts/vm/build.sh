#!/usr/bin/env bash
# Builds everything a virtual camera needs: the host packages and kernel
# (scripts/setup.sh, then setup.sh), the production binaries linked
# statically in build-vm (update, flash_erase, ubidetach, and mkupfw for the
# host), the sleeping service stand-in, and the base initramfs
# out/vm/base.cpio.
#
#   build.sh           the x86-64 camera
#   build.sh --arm     the ARM camera: the camera's own `update` from
#                      scripts/build-camera.sh, flash_erase and ubidetach from
#                      the same armhf build, the service stand-in for armhf,
#                      mkupfw for the host, and out/vm/arm/base.cpio
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${VM_BUILD:-$repo/build-vm}
jobs=${JOBS:-$(nproc)}
case "${1:-}" in
  "") machine=x86-64 ;;
  --arm) machine=arm ;;
  *) echo "usage: build.sh [--arm]" >&2; exit 2 ;;
esac

# The project's build tools, then the virtual camera's own packages and kernel.
bash "$repo/scripts/setup.sh"
bash "$here/setup.sh" "$@"
cmake -S "$repo" --preset vm -B "$build" >/dev/null
if [ "$machine" = arm ]; then
  # Packages are made on the host; everything in the camera is armhf.
  cmake --build "$build" -j"$jobs" --target mkupfw
  bash "$repo/scripts/build-camera.sh"
  cache=${VM_CACHE:-$repo/out/vm}/arm
  mkdir -p "$cache"
  cc_guest=arm-linux-gnueabihf-gcc
  guest_out=$cache
else
  cmake --build "$build" -j"$jobs" --target update flash_erase ubidetach mkupfw
  cc_guest=cc
  guest_out=$build
fi
"$cc_guest" -static -Os -o "$guest_out/vm-service" "$here/guest/service.c"
# The fault campaign's tracer and its model of the bootloader's choice.
"$cc_guest" -static -Os -o "$guest_out/vm-killat" "$here/guest/killat.c"
"$cc_guest" -static -Os -o "$guest_out/vm-bootbank" "$here/guest/bootbank.c"
# Writes through a shared mapping at a moment the scenario chooses.
"$cc_guest" -static -Os -o "$guest_out/vm-mapforge" "$here/guest/mapforge.c"
# The system tests' progress switch (tests/system/run.py --progress).
"$cc_guest" -static -Os -o "$guest_out/vm-progress" "$here/guest/progress.c"
cd "$repo"
python3 -B -m vcam --machine "$machine" initramfs
