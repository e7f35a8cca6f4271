#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), writes their seed corpora with the project's
# own code, and runs every target for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target, 20 by default (the CI budget); TARGETs default to all:
# package install env part_record options proc_mtd proc_cmdline proc_mounts
# product signature version_floor. FUZZ_PARALLEL=N runs N targets at a time
# (default 1).
#
# Corpora grow in out/fuzz/corpus/<target> from run to run; logs go to
# out/fuzz/logs, and an input that fails is kept as
# out/fuzz/artifacts/<target>-crash-<sha1> (replay it with
# build-fuzz/fuzz_<target> FILE). Exits non-zero when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

seconds=${1:-20}
shift || true
all_targets=(package install env part_record options proc_mtd proc_cmdline proc_mounts product signature version_floor)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
parallel=${FUZZ_PARALLEL:-1}

# clang with its fuzzer runtime, from Debian's packages when missing.
source scripts/installed.sh
pkg_install "${pkgs_fuzz[@]}" >/dev/null

build=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
out=$repo/out/fuzz
cmake -S fuzz --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

rm -rf "$out/seeds"
mkdir -p "$out/corpus" "$out/logs" "$out/artifacts"
"$build/make_seeds" "$out/seeds" >/dev/null

# Every input makes a fresh fake camera in a folder of its own; on a memory
# file system that costs microseconds instead of disk round trips.
fake_root=$(mktemp -d "${FUZZ_TMP:-/dev/shm}/update-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$fake_root"' EXIT

run_target() {
  local t=$1 max_len=4096
  case $t in package | install | signature) max_len=300000 ;; esac
  mkdir -p "$out/corpus/$t"
  local rc=0
  TMPDIR=$fake_root ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
    "$out/corpus/$t" "$out/seeds/$t" >"$out/logs/$t.log" 2>&1 || rc=$?
  local runs speed cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -n1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/logs/$t.log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$out/logs/$t.log" | tail -n1)
  if [ "$rc" -eq 0 ]; then
    printf '%-13s ok      %9s runs %6s/s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "$cov"
  else
    printf '%-13s FAILED  (exit %d) see %s\n' "$t" "$rc" "out/fuzz/logs/$t.log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$out/logs/$t.log" | head -n 8 | sed 's/^/    /'
    return 1
  fi
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each"
passed=0
failed=0
if [ "$parallel" -le 1 ]; then
  for t in "${targets[@]}"; do
    if run_target "$t"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done
else
  pids=()
  for t in "${targets[@]}"; do
    run_target "$t" >"$out/logs/$t.summary" &
    pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  done
  i=0
  for t in "${targets[@]}"; do
    if wait "${pids[$i]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    cat "$out/logs/$t.summary"
    i=$((i + 1))
  done
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
