#!/usr/bin/env bash
# Runs the lints (scripts/lint.sh, scripts/check-layers.sh, and
# scripts/ruff-check.sh once Node.js is there) and every test tier: the
# unit tests in the README's own Release build (the plain preset), the
# manual pages against the tools' usage texts (scripts/check-manpages.py),
# the unit tests in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the unit tests built for the camera's armhf
# CPU under qemu-arm, every fuzzer for a bounded time, and the system tests
# on both virtual cameras: the host's build on the x86-64 one, the camera's
# own armhf binary on the ARM one, and on the x86-64 one once more with
# every installation keeping its progress document (the three in one pool
# of boots); then the camera's web page in headless Chromium on both
# virtual cameras, side by side. The setup's rest (Node.js, Chromium), the
# later tiers' packages and the virtual cameras' kernels are fetched beside
# the lints and the unit tests' builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each tier's wall-clock time, printed at the end, also when a tier fails.
# A tier that runs beside the others (`beside`) keeps its own time and
# joins the list when it is waited for (`join`).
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

# Tiers beside the others: each writes its output and, when it ends, its
# own time into a folder of its own; its output is printed when it is
# joined, and a tier that failed fails the command there.
side=$(mktemp -d)
side_names=()
side_pids=()
beside() {  # NAME COMMAND...: starts the tier NAME in the background
  local name=$1 n=${#side_names[@]}
  shift
  side_names+=("$name")
  (
    trap - EXIT
    start=$SECONDS
    rc=0
    "$@" </dev/null >"$side/$n.log" 2>&1 || rc=$?
    echo $((SECONDS - start)) >"$side/$n.time"
    exit "$rc"
  ) &
  side_pids+=($!)
}
join() {  # NAME: waits for the tier NAME; fails when it failed
  local n rc=0
  for n in "${!side_names[@]}"; do
    [ "${side_names[$n]}" = "$1" ] || continue
    wait "${side_pids[$n]}" || rc=$?
    side_pids[n]=
    echo "test: --- $1 (beside the tiers above) ---"
    cat "$side/$n.log"
    tier_names+=("$1 (beside)")
    tier_seconds+=("$(cat "$side/$n.time")")
    if [ "$rc" -ne 0 ]; then
      echo "test: $1 failed (exit $rc)" >&2
      failed=$1
      exit "$rc"
    fi
    return 0
  done
  echo "test: no tier $1 beside the others" >&2
  exit 1
}

failed=
tier_report() {
  local rc=$? i
  [ "$rc" -eq 0 ] || [ -n "$failed" ] || failed=$tier_name
  tier ""
  # A tier still running beside a failed one is waited for (an installation
  # of packages must not be cut off). Only the end of its output is shown,
  # so that the failed tier's own messages stay near the end of a log that
  # is read from its tail.
  for i in "${!side_pids[@]}"; do
    [ -n "${side_pids[$i]}" ] || continue
    wait "${side_pids[$i]}" || true
    echo "test: --- ${side_names[$i]} (beside the tiers above; its last 10 lines) ---"
    tail -n 10 "$side/$i.log"
    tier_names+=("${side_names[$i]} (beside)")
    tier_seconds+=("$(cat "$side/$i.time" 2>/dev/null || echo 0)")
  done
  rm -rf "$side"
  echo "test: time per tier"
  for i in "${!tier_names[@]}"; do
    printf 'test:   %5d s  %s\n' "${tier_seconds[$i]}" "${tier_names[$i]}"
  done
  printf 'test:   %5d s  in all\n' "$SECONDS"
  if [ -n "$failed" ]; then
    echo "test: FAILED in the tier \"$failed\" (exit $rc); its messages are above"
  fi
  exit "$rc"
}
trap tier_report EXIT

# Only what the builds and the first lints need comes first; Node.js, npm's
# packages and Chromium come beside the builds (fetch_ahead below). What
# installing those later would upgrade (the host's C library and headers,
# which the camera's armhf libraries must match) is upgraded here, before
# any compiler runs, so that the installation beside the builds only adds.
tier setup
bash scripts/setup.sh --build
source scripts/installed.sh
pkg_armhf
later=("${pkgs_fuzz[@]}" "${pkgs_armhf_tests[@]}" "${pkgs_camera[@]}")
pkg_upgrade_first "${pkgs_setup[@]}" "${later[@]}" "${pkgs_vm[@]}" "${pkgs_vm_arm[@]}"

# The README's build line as a newcomer pastes it (Release: -O3, the tests
# included), in its own folder build/, first of all, as on a fresh clone:
# the plain preset is the same configuration in the same folder (and adds
# the compile commands the lints read), so the one build of the plain tier
# is both. The compiler warns at -O3 where it does not at lower levels.
tier "README's Release line (configures build/)"
readme_line='cmake -S . -B build -DCMAKE_BUILD_TYPE=Release'
if ! grep -qxF -- "    $readme_line" README.md; then
  echo "test: README.md no longer shows '$readme_line'; build what it shows here" >&2
  exit 1
fi
$readme_line >/dev/null

# The rest of the setup (Node.js with ruff and playwright-core, Chromium),
# the later tiers' Debian packages (each script installs what it needs when
# missing: here all of them in one go) and the virtual cameras' packages
# and kernels come from the network while the lints run and the unit tests
# build: little work for the processors. Joined before the first tier that
# needs them, so that no two installations run at once.
fetch_ahead() {
  bash scripts/setup.sh || return
  pkg_install "${later[@]}" || return
  bash scripts/vm/setup.sh || return
  bash scripts/vm/setup.sh --arm
}
beside "setup's rest, packages of the later tiers, the virtual cameras' kernels" fetch_ahead

# The lints before the long tiers: the C++ code's (clang-tidy with
# .clang-tidy, clang-format with .clang-format), the shell scripts'
# (shellcheck) and the one-way include graph of src/ (also a unit test,
# IncludeLayers). The Python harness's (ruff.toml) follows once Node.js is
# there.
tier lints
bash scripts/lint.sh
bash scripts/check-layers.sh

# Build folders and their settings are the presets in CMakePresets.json.
# The plain build runs every test, the long sweeps (label "sweep") too; the
# asan preset leaves the sweeps out, as under the sanitizers they would take
# many times as long.
# The virtual camera's static build (scripts/vm/build.sh) compiles the
# library and the tools with the plain build's very flags: through ccache,
# with a cache of this run's own, it takes the plain build's objects instead
# of compiling them again. Depend mode: ccache reads the compiler's own
# dependency file instead of running the preprocessor on every miss.
export CCACHE_DIR=$PWD/out/ccache CCACHE_DEPEND=1
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

tier "plain build (the README's Release build) and unit tests"
cmake --preset plain "${launcher[@]}" >/dev/null
if ! grep -qxF 'CMAKE_BUILD_TYPE:STRING=Release' build/CMakeCache.txt; then
  echo "test: the plain preset no longer builds the README's Release line" >&2
  exit 1
fi
cmake --build --preset plain -j"$jobs"
ctest --preset plain -j"$jobs"

# Every option of update and every command and option of mkupfw has its
# entry in the manual page.
tier "manual pages"
python3 scripts/check-manpages.py build

tier "sanitizers: build and unit tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"

join "setup's rest, packages of the later tiers, the virtual cameras' kernels"

tier "lints of the Python harness (ruff)"
bash scripts/ruff-check.sh

# The same unit tests built for the camera's CPU, run under user emulation.
tier "armhf unit tests under qemu-arm"
bash scripts/armhf-tests.sh

# Every parser of outside input under libFuzzer, 20 seconds a target, two
# targets at a time: each on a processor of its own.
tier fuzzers
FUZZ_PARALLEL=$jobs bash scripts/fuzz.sh 20

# System tests: the production binary on the virtual camera (QEMU, nandsim),
# the same tests with the camera's binary on the ARM virtual camera, and
# once more on the x86-64 camera with --progress added to every update run:
# every other output, file and flash byte must stay the same
# (tests/system/run.py). The three suites share one pool of boots, longest
# first, so that no suite's last boots run alone while a processor idles.
tier "system tests: x86-64 camera, ARM camera, x86-64 camera with --progress"
CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache \
  bash scripts/vm/run-system-tests.sh --suite x86-64 --suite arm --suite x86-64:progress

# The camera's web page in a real browser, watching installations on both
# virtual cameras with the camera's chip timing (tests/browser/run.py). One
# camera with its browser keeps about half of a processor busy, so the two
# cameras run side by side (each with its own port and folder of runs).
tier "browser, x86-64 camera (the ARM camera's beside)"
beside "browser, ARM camera" python3 -B -m tests.browser.run --machine arm
python3 -B -m tests.browser.run
join "browser, ARM camera"
