#!/usr/bin/env bash
# Builds the CRC-32 benchmark (Release, -O2) and runs ours against zlib's
# crc32() on 1 KiB, 1 MiB and 64 MiB buffers in one run, side by side. Extra arguments go to
# Google Benchmark, e.g. --benchmark_repetitions=5 or --benchmark_format=json.
#
#   scripts/bench-crc.sh [--arm] [BENCHMARK ARGS...]
#
# --arm builds it for the camera's armhf CPU (Google Benchmark and zlib for
# armhf through Debian's multiarch, installed when missing) and runs it on
# the ARM virtual camera (scripts/vm/build.sh --arm); the table also goes to
# out/bench/crc-arm.txt and .json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${1:-}" = --arm ]; then
  shift
  source scripts/installed.sh
  pkg_armhf
  pkg_install "${pkgs_bench_arm[@]}"
  echo "bench: building the ARM virtual camera"
  bash scripts/vm/build.sh --arm >/dev/null
  build=${BENCH_BUILD_DIR:-build-bench-armhf}
  cmake -S bench --preset armhf -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  exec python3 -B -m bench.vm.bench_crc --arm --binary "$build/crc32_bench" "$@"
fi
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S bench --preset host -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
"$build"/crc32_bench --benchmark_min_time=1 "$@"
