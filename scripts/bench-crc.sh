#!/usr/bin/env bash
# Builds the CRC-32 benchmark (Release, -O2) and runs ours against zlib's
# crc32() on 1 KiB and 1 MiB buffers in one run. Extra arguments go to
# Google Benchmark, e.g. --benchmark_repetitions=5 or --benchmark_format=json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S bench -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
"$build"/crc32_bench --benchmark_min_time=1 "$@"
