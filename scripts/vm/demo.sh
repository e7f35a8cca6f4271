#!/usr/bin/env bash
# The tool's main job on a fresh machine: builds everything (Debian packages,
# kernel, static binaries, initramfs), makes a sample upgrade package with
# mkupfw, boots the virtual camera, installs the package with `update -u`,
# and shows the result log and `update --version`.
#
#   scripts/vm/demo.sh [--arm] [--interactive] [--browser]
#
# --arm runs the camera's own armhf `update` (scripts/build-camera.sh) on the
# ARM virtual camera instead of the host's build on the x86-64 one.
# --interactive leaves you at the camera's shell afterwards.
# --browser serves the camera's web page on a port of 127.0.0.1 (printed):
# open it in a browser and watch the installation, which waits for it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build_args=()
what="virtual camera"
for a in "$@"; do
  case $a in
    --arm) build_args=(--arm); what="ARM virtual camera" ;;
    --interactive | --browser) ;;
    *) echo "usage: demo.sh [--arm] [--interactive] [--browser]" >&2; exit 2 ;;
  esac
done
echo "demo: building the $what"
bash "$here/build.sh" "${build_args[@]}" >/dev/null
cd "$repo"
exec python3 -B -m scripts.vm.demo "$@"
