#!/usr/bin/env bash
# The whole fault campaign on the virtual camera: every nandsim fault of
# tests/system/flash_faults.py (failing erases, programs and reads in each
# partition an installation writes and in both environment devices, bit
# flips) and the tool killed at every flash request of one installation,
# one variable change and one bank switch. Builds what it needs first; ends
# with a table of fault and kill points and "N failures".
#
#   scripts/vm/fault-campaign.sh
#
# VM_PARALLEL (default 2) bounds the cameras running at once;
# CAMPAIGN_KILL_VMS (default 2) splits the kill points between cameras.
# The test command runs a subset (tests/system/test_flash_*.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "fault campaign: building the virtual camera"
if ! bash "$here/build.sh" >"$log" 2>&1; then
  cat "$log"
  echo "fault campaign: building the virtual camera failed"
  exit 1
fi
cd "$repo"
exec python3 -B -m tests.system.campaign
