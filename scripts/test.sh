#!/usr/bin/env bash
# Runs the lints (scripts/ruff-check.sh, scripts/lint.sh,
# scripts/check-layers.sh) and every test tier: the unit tests in a plain
# build, the manual pages against the tools' usage texts
# (scripts/check-manpages.py), the README's own Release build, the unit
# tests in a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# the unit tests built for the camera's armhf CPU under qemu-arm, every
# fuzzer for a bounded time, and the system tests on both virtual cameras:
# the host's build on the x86-64 one, the camera's own armhf binary on the
# ARM one; then the system tests once more with every installation keeping
# its progress document, and the camera's web page in headless Chromium on
# both virtual cameras.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each tier's wall-clock time, printed at the end, also when a tier fails.
tier_names=()
tier_seconds=()
tier_start=$SECONDS
tier_name=
tier() {  # NAME: the tier that starts now (the one before it ends)
  if [ -n "$tier_name" ]; then
    tier_names+=("$tier_name")
    tier_seconds+=($((SECONDS - tier_start)))
  fi
  tier_name=$1
  tier_start=$SECONDS
}
tier_report() {
  tier ""
  echo "test: time per tier"
  local i
  for i in "${!tier_names[@]}"; do
    printf 'test:   %5d s  %s\n' "${tier_seconds[$i]}" "${tier_names[$i]}"
  done
  printf 'test:   %5d s  in all\n' "$SECONDS"
}
trap tier_report EXIT

tier setup
bash scripts/setup.sh

# The lints before the long tiers: the Python harness's (ruff.toml), the
# C++ code's (clang-tidy with .clang-tidy, clang-format with .clang-format)
# and the one-way include graph of src/ (also a unit test, IncludeLayers).
tier lints
bash scripts/ruff-check.sh
bash scripts/lint.sh
bash scripts/check-layers.sh

# Build folders and their settings are the presets in CMakePresets.json.
# The plain build runs every test, the long sweeps (label "sweep") too; the
# asan preset leaves the sweeps out, as under the sanitizers they would take
# many times as long.
tier "plain build and unit tests"
cmake --preset plain >/dev/null
cmake --build --preset plain -j"$jobs"
ctest --preset plain -j"$jobs"

# Every option of update and every command and option of mkupfw has its
# entry in the manual page.
tier "manual pages"
python3 scripts/check-manpages.py build

# The README's build line as a newcomer pastes it (Release: -O3, the tests
# included), in a folder of its own beside the presets': the compiler warns
# at -O3 where it does not at the presets' levels.
tier "README's Release build"
readme_line='cmake -S . -B build -DCMAKE_BUILD_TYPE=Release'
if ! grep -qxF -- "    $readme_line" README.md; then
  echo "test: README.md no longer shows '$readme_line'; build what it shows here" >&2
  exit 1
fi
cmake -S . -B build-readme -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-readme -j"$jobs"

tier "sanitizers: build and unit tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"

# The same unit tests built for the camera's CPU, run under user emulation.
tier "armhf unit tests under qemu-arm"
bash scripts/armhf-tests.sh

# Every parser of outside input under libFuzzer, 20 seconds a target.
tier fuzzers
bash scripts/fuzz.sh 20

# System tests: the production binary on the virtual camera (QEMU, nandsim),
# then the same tests with the camera's binary on the ARM virtual camera.
tier "system tests, x86-64 camera"
bash scripts/vm/run-system-tests.sh
tier "system tests, ARM camera"
bash scripts/vm/run-system-tests.sh --arm

# Once more with --progress added to every update run: every other output,
# file and flash byte must stay the same (tests/system/run.py).
tier "system tests with --progress, x86-64 camera"
bash scripts/vm/run-system-tests.sh --progress

# The camera's web page in a real browser, watching installations on both
# virtual cameras with the camera's chip timing (tests/browser/run.py).
tier "browser, x86-64 camera"
python3 -B -m tests.browser.run
tier "browser, ARM camera"
python3 -B -m tests.browser.run --machine arm
