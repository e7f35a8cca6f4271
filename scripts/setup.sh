#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing,
# and ruff for the Python harness's lint (tools/ruff, through npm).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
need=()
for pkg in cmake g++ make libgtest-dev zlib1g-dev libbenchmark-dev libsodium-dev nlohmann-json3-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# Node.js runs ruff's WebAssembly build (scripts/ruff-check.sh). A machine
# may have it from elsewhere than Debian.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  need+=(nodejs npm)
fi
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

# ruff at the versions of tools/ruff/package-lock.json, installed again only
# when the lock file changes.
ruff=$repo/tools/ruff
if ! cmp -s "$ruff/package-lock.json" "$ruff/node_modules/.installed-lock"; then
  echo "setup: installing ruff (npm ci in tools/ruff)"
  # npm checks every package against the SHA-512 in the lock file, so the
  # bytes installed are the locked ones whatever carried them. A machine
  # whose TLS-inspecting egress proxy Node.js does not know (its authority
  # in no certificate store Node.js reads) is retried without the
  # certificate check; the lock file's hashes still hold.
  if ! (cd "$ruff" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "setup: npm ci failed; retrying with the lock file's hashes as the only check"
    (cd "$ruff" && npm ci --no-audit --no-fund --loglevel=error --strict-ssl=false >/dev/null)
  fi
  cp "$ruff/package-lock.json" "$ruff/node_modules/.installed-lock"
fi
