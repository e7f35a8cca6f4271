#!/usr/bin/env bash
# Installation cost against the flash's floor on the virtual camera: builds
# the virtual camera (scripts/vm/build.sh) and the trace helper, then boots
# one camera per package size and measures, side by side in that boot, the
# floor (erase with our flash_erase, plain page writes, read-back) and
# `update -u`, phase by phase, with the tool's peak resident memory.
#
#   scripts/bench-install.sh [--arm] [--sizes 8,32,64] [--reps 2] [--nand chip|memory] [--signed] [--progress]
#
# --arm measures the ARM virtual camera instead, running the camera's own
# armhf `update` (scripts/build-camera.sh); its tables go to
# out/bench/install-NAND[-signed]-arm.md.
# --nand chip (default) gives nandsim the delays of a small SLC NAND like the
# camera's; --nand memory leaves the flash at memory speed. --signed signs
# the package and installs it a second time in each run on a camera that
# trusts the key, to show what checking the signature costs, and times
# Poly1305 in the guest (bench/vm/macspeed.c, linked with libsodium) for
# the proof that the written bytes are the signed ones. --progress
# installs each package a second time in each run with
# `--progress /tmp/bench-progress.json`, to show what the progress document
# costs, and times the reporter's own work in the guest
# (bench/vm/progress_speed.cc, linked with the camera build's library). Tables go to out/bench/install-NAND[-signed][-progress][-arm].md,
# every figure to the .json beside it.
# Run it on an otherwise idle machine: the guest is emulated (no KVM).
set -euo pipefail
cd "$(dirname "$0")/.."
build_args=()
cc_guest=cc
cxx_guest=c++
core=build-vm/libupdatecore.a
helpers=out/bench
for a in "$@"; do
  if [ "$a" = --arm ]; then
    build_args=(--arm)
    cc_guest=arm-linux-gnueabihf-gcc
    cxx_guest=arm-linux-gnueabihf-g++
    core=build-armhf-camera/libupdatecore.a
    helpers=out/bench/arm
  fi
done
echo "bench: building the virtual camera"
bash scripts/vm/build.sh "${build_args[@]}" >/dev/null
mkdir -p "$helpers"
"$cc_guest" -static -O2 -Wall -Wextra -o "$helpers/tsrun" bench/vm/tsrun.c
"$cc_guest" -static -O2 -Wall -Wextra -o "$helpers/marker" bench/vm/marker.c
"$cc_guest" -static -O2 -Wall -Wextra -o "$helpers/macspeed" bench/vm/macspeed.c -lsodium
# The progress reporter's own speed, through the library the camera's
# update is built from.
"$cxx_guest" -static -O2 -std=c++20 -Wall -Wextra -Isrc -o "$helpers/progress_speed" bench/vm/progress_speed.cc \
  "$core" -lsodium
exec python3 -B -m bench.vm.bench_install "$@"
