#!/usr/bin/env bash
# The tool's main job on a fresh machine: builds everything (Debian packages,
# kernel, static binaries, initramfs), makes a sample upgrade package with
# mkupfw, boots the virtual camera, installs the package with `update -u`,
# and shows the result log and `update --version`.
#
#   scripts/vm/demo.sh [--interactive]
#
# --interactive leaves you at the camera's shell afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo "demo: building the virtual camera"
bash "$here/build.sh" >/dev/null
exec python3 "$here/demo.py" "$@"
