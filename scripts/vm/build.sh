#!/usr/bin/env bash
# Builds everything the virtual camera needs: the host packages and kernel
# (scripts/setup.sh, then setup.sh), the production binaries linked
# statically in build-vm (update, flash_erase, ubidetach, and mkupfw for the
# host), the sleeping service stand-in, and the base initramfs
# out/vm/base.cpio.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${VM_BUILD:-$repo/build-vm}
jobs=${JOBS:-$(nproc)}

# The project's build tools, then the virtual camera's own packages and kernel.
bash "$repo/scripts/setup.sh"
bash "$here/setup.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATE_STATIC=ON -DUPDATE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target update flash_erase ubidetach mkupfw
cc -static -Os -o "$build/vm-service" "$here/guest/service.c"
# The fault campaign's tracer and its model of the bootloader's choice.
cc -static -Os -o "$build/vm-killat" "$here/guest/killat.c"
cc -static -Os -o "$build/vm-bootbank" "$here/guest/bootbank.c"
python3 "$here/vcam.py" initramfs
