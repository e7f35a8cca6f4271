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
# trusts the key, to show what checking the signature costs. --progress
# installs each package a second time in each run with
# `--progress /tmp/bench-progress.json`, to show what the progress document
# costs. Tables go to out/bench/install-NAND[-signed][-progress][-arm].md,
# every figure to the .json beside it.
# Run it on an otherwise idle machine: the guest is emulated (no KVM).
set -euo pipefail
cd "$(dirname "$0")/.."
build_args=()
cc_guest=cc
helpers=out/bench
for a in "$@"; do
  if [ "$a" = --arm ]; then
    build_args=(--arm)
    cc_guest=arm-linux-gnueabihf-gcc
    helpers=out/bench/arm
  fi
done
echo "bench: building the virtual camera"
bash scripts/vm/build.sh "${build_args[@]}" >/dev/null
mkdir -p "$helpers"
"$cc_guest" -static -O2 -Wall -Wextra -o "$helpers/tsrun" bench/vm/tsrun.c
"$cc_guest" -static -O2 -Wall -Wextra -o "$helpers/marker" bench/vm/marker.c
exec python3 -B -m bench.vm.bench_install "$@"
