#!/usr/bin/env bash
# The system tests: the unchanged production `update` on the virtual camera
# (QEMU, the Debian kernel's MTD stack with a simulated NAND chip). Builds
# what it needs, boots one camera per scenario (several at once), checks the
# tool's output, exit statuses, result logs and the flash read back through
# the kernel's MTD devices, and closes with "N passed, M failed".
#
#   scripts/vm/run-system-tests.sh [test_MODULE...]
#
# VM_PARALLEL (default 3) bounds the cameras running at once. The boots'
# console logs and results stay in out/vm/runs/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "system tests: building the virtual camera"
if ! bash "$here/build.sh" >"$log" 2>&1; then
  cat "$log"
  echo "system tests: building the virtual camera failed"
  exit 1
fi
exec python3 "$repo/tests/system/run.py" "$@"
