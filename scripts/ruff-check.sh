#!/usr/bin/env bash
# Lints the project's Python (the virtual-camera harness, the system tests,
# the benchmarks) with ruff and the settings of ruff.toml; prints
# "file:line:col: code message" for each finding and fails when there is any.
# ruff runs as its WebAssembly build under Node.js, installed into tools/ruff
# by scripts/setup.sh.
#
#   scripts/ruff-check.sh [FILE...]      default: every Python file of the project
set -euo pipefail
files=()
for f in "$@"; do
  files+=("$(realpath "$f")")
done
cd "$(dirname "$0")/.."
if [ ! -d tools/ruff/node_modules/@astral-sh/ruff-wasm-nodejs ]; then
  echo "ruff check: ruff is not installed in tools/ruff; run scripts/setup.sh" >&2
  exit 2
fi
exec node scripts/ruff-check.mjs "${files[@]}"
