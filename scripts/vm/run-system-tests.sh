#!/usr/bin/env bash
# The system tests: the unchanged production `update` on the virtual camera
# (QEMU, the Debian kernel's MTD stack with a simulated NAND chip). Builds
# what it needs, boots one camera per scenario (several at once), checks the
# tool's output, exit statuses, result logs and the flash read back through
# the kernel's MTD devices, and closes with "N passed, M failed".
#
#   scripts/vm/run-system-tests.sh [--arm] [--progress] [test_MODULE...]
#   scripts/vm/run-system-tests.sh --suite MACHINE[:progress]... [test_MODULE...]
#
# --progress runs every installation with --progress added and checks that
# nothing else changes (tests/system/run.py).
# --arm runs the same tests on the ARM virtual camera (QEMU's virt board,
# Debian's armmp kernel) with the camera's own static armhf `update` from
# scripts/build-camera.sh.
# --suite (repeated) runs several suites in one pool of boots, for example
# `--suite x86-64 --suite arm --suite x86-64:progress`: no suite's last
# boots run alone while the next suite waits.
#
# VM_PARALLEL (default 3) bounds the cameras running at once. The boots'
# console logs and results stay in out/vm/runs/ (out/vm/arm/runs/ for ARM).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
machines=(x86-64)
run_args=()
if [ "${1:-}" = --suite ]; then
  # Several suites, each MACHINE or MACHINE:progress, in one pool of boots.
  machines=()
  while [ "${1:-}" = --suite ] && [ $# -ge 2 ]; do
    run_args+=(--suite "$2")
    m=${2%%:*}
    case " ${machines[*]} " in *" $m "*) ;; *) machines+=("$m") ;; esac
    shift 2
  done
else
  if [ "${1:-}" = --arm ]; then
    machines=(arm)
    shift
  fi
  run_args=(--machine "${machines[0]}")
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for machine in "${machines[@]}"; do
  build_args=()
  case $machine in
    x86-64) ;;
    arm) build_args=(--arm) ;;
    *) echo "system tests: no machine $machine (x86-64, arm)" >&2; exit 2 ;;
  esac
  echo "system tests: building the $machine virtual camera"
  if ! bash "$here/build.sh" "${build_args[@]}" >"$log" 2>&1; then
    cat "$log"
    echo "system tests: building the $machine virtual camera failed"
    exit 1
  fi
done
cd "$repo"
exec python3 -B -m tests.system.run "${run_args[@]}" "$@"
