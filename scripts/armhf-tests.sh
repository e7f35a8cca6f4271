#!/usr/bin/env bash
# Builds the unit tests for the camera's CPU (32-bit ARM, armhf) with Debian's
# cross compiler and runs them under qemu-arm user emulation. The test
# programs are linked statically, so qemu needs no target root folder.
#
# Installs what is missing: the cross compiler, qemu's user emulation,
# GoogleTest's sources (built here for the target), zlib for armhf (the
# tool's CRC-32 on a 32-bit core, and the CRC test's reference) and libsodium
# for armhf (package signatures),
# which come through Debian's multiarch.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=${ARMHF_BUILD_DIR:-build-armhf}

source scripts/installed.sh
pkg_armhf
pkg_install "${pkgs_armhf_tests[@]}"

cmake --preset armhf-tests -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"
# The long sweeps (label "sweep") run in the plain host build only.
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE sweep
