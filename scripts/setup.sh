#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing,
# ruff for the Python harness's lint (tools/ruff, through npm), and Debian's
# chromium with playwright-core (tools/browser, through npm) for the web
# page's test in a real browser.
#
#   scripts/setup.sh            everything
#   scripts/setup.sh --build    only what the builds, the unit tests and the
#                               C++ and shell lints need (the test command
#                               fetches the rest beside its first tiers)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/installed.sh"
# --build: only what the builds, the unit tests and the C++ and shell lints
# need; the test command fetches the rest beside its first tiers.
if [ "${1:-}" = --build ]; then
  pkg_install "${pkgs_build[@]}"
  exit 0
fi
pkg_install "${pkgs_setup[@]}"

# npm packages at the versions of a folder's package-lock.json, installed
# again only when the lock file changes: ruff (tools/ruff) and
# playwright-core (tools/browser).
npm_install() {  # folder what
  local dir=$1 what=$2
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock"; then
    return 0
  fi
  echo "setup: installing $what (npm ci in ${dir#"$repo"/})"
  # npm checks every package against the SHA-512 in the lock file, and the
  # registry's certificate as always. Node.js trusts only its own built-in
  # authorities unless told otherwise; it is given the system's store as
  # well, so that an authority the machine trusts (a company's
  # TLS-inspecting proxy, added with update-ca-certificates) works for it
  # too. A NODE_EXTRA_CA_CERTS already set is left as it is.
  local bundle=/etc/ssl/certs/ca-certificates.crt
  if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$bundle" ]; then
    export NODE_EXTRA_CA_CERTS=$bundle
  fi
  # playwright-core downloads no browser of its own; the test uses Debian's.
  if ! (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "setup: npm ci in ${dir#"$repo"/} failed (see npm's message above)." >&2
    echo "setup: if it could not verify the registry's certificate, the machine's" >&2
    echo "setup: authority is in no store Node.js reads: put it into the system's store" >&2
    echo "setup: (/usr/local/share/ca-certificates/NAME.crt, then update-ca-certificates)," >&2
    echo "setup: or point NODE_EXTRA_CA_CERTS at a PEM file that holds it. The" >&2
    echo "setup: certificate check itself is never turned off." >&2
    exit 1
  fi
  cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
}
npm_install "$repo/tools/ruff" ruff
npm_install "$repo/tools/browser" playwright-core
