#!/usr/bin/env bash
# Runs every test tier: the unit tests in a plain build and in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests built for
# the camera's armhf CPU under qemu-arm, every fuzzer for a bounded time,
# and the system tests on both virtual cameras: the host's build on the
# x86-64 one, the camera's own armhf binary on the ARM one.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# The same unit tests built for the camera's CPU, run under user emulation.
bash scripts/armhf-tests.sh

# Every parser of outside input under libFuzzer, 20 seconds a target.
bash scripts/fuzz.sh 20

# System tests: the production binary on the virtual camera (QEMU, nandsim),
# then the same tests with the camera's binary on the ARM virtual camera.
bash scripts/vm/run-system-tests.sh
bash scripts/vm/run-system-tests.sh --arm
