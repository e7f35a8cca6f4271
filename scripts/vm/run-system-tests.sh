#!/usr/bin/env bash
# The system tests: the unchanged production `update` on the virtual camera
# (QEMU, the Debian kernel's MTD stack with a simulated NAND chip). Builds
# what it needs, boots one camera per scenario (several at once), checks the
# tool's output, exit statuses, result logs and the flash read back through
# the kernel's MTD devices, and closes with "N passed, M failed".
#
#   scripts/vm/run-system-tests.sh [--arm] [--progress] [test_MODULE...]
#
# --progress runs every installation with --progress added and checks that
# nothing else changes (tests/system/run.py).
# --arm runs the same tests on the ARM virtual camera (QEMU's virt board,
# Debian's armmp kernel) with the camera's own static armhf `update` from
# scripts/build-camera.sh.
#
# VM_PARALLEL (default 3) bounds the cameras running at once. The boots'
# console logs and results stay in out/vm/runs/ (out/vm/arm/runs/ for ARM).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build_args=()
machine=x86-64
if [ "${1:-}" = --arm ]; then
  build_args=(--arm)
  machine=arm
  shift
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "system tests: building the $machine virtual camera"
if ! bash "$here/build.sh" "${build_args[@]}" >"$log" 2>&1; then
  cat "$log"
  echo "system tests: building the $machine virtual camera failed"
  exit 1
fi
cd "$repo"
exec python3 -B -m tests.system.run --machine "$machine" "$@"
