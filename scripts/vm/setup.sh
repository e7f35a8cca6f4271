#!/usr/bin/env bash
# Brings what a virtual camera needs onto a fresh Debian machine.
#
#   setup.sh           the x86-64 camera: qemu-system-x86, busybox-static and
#                      cpio from Debian's packages, when missing; the Debian
#                      kernel (the versioned package behind linux-image-amd64)
#                      unpacked into the git-ignored cache out/vm/kernel
#   setup.sh --arm     the ARM camera: qemu-system-arm, when missing; Debian's
#                      armhf packages through multiarch: the kernel behind
#                      linux-image-armmp unpacked into out/vm/arm/kernel, and
#                      busybox-static, dash and libc6 into out/vm/arm/userland
#
# Packages that belong to the cameras are downloaded and unpacked, never
# installed. Safe to run again: every step is skipped when its result is
# already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/scripts/installed.sh"
cache=${VM_CACHE:-$repo/out/vm}
machine=x86-64
case "${1:-}" in
  "") ;;
  --arm) machine=arm ;;
  *) echo "usage: setup.sh [--arm]" >&2; exit 2 ;;
esac
mkdir -p "$cache"

updated=0
refresh() {
  pkg_apt update -qq
  updated=1
}

if [ "$machine" = arm ]; then
  host_packages=("${pkgs_vm_arm[@]}")
  kernel_meta=linux-image-armmp:armhf
  kdir=$cache/arm/kernel
  pkg_armhf
  if [ "$pkg_armhf_added" = 1 ]; then
    echo "vm setup: added the armhf architecture"
    refresh
  fi
else
  host_packages=("${pkgs_vm[@]}")
  kernel_meta=linux-image-amd64
  kdir=$cache/kernel
fi

mapfile -t need < <(pkg_missing "${host_packages[@]}")
if [ ${#need[@]} -gt 0 ]; then
  echo "vm setup: installing ${need[*]}"
  [ "$updated" = 1 ] || refresh
  DEBIAN_FRONTEND=noninteractive pkg_apt install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# download DIR PACKAGE...: the packages' files, fetched into DIR.
download() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" &&
    pkg_apt -o APT::Sandbox::User=root download -qq "$@" >/dev/null)
}

# The versioned image package that the kernel's meta package depends on,
# e.g. linux-image-6.1.0-58-amd64.
kernel_package() {
  apt-cache depends "$kernel_meta" 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

# fetch_unpack DIR WHAT PACKAGE...: downloads the packages and unpacks them
# all into DIR, which is marked done with their names. Package lists may be
# missing or stale on a fresh machine: refreshed once when a download fails.
fetch_unpack() {
  local dir=$1 what=$2
  shift 2
  [ -f "$dir/.unpacked" ] && return 0
  local deb=$cache/deb
  echo "vm setup: downloading and unpacking $*"
  if ! download "$deb" "$@"; then
    if [ "$updated" = 1 ] || ! refresh || ! download "$deb" "$@"; then
      echo "vm setup: cannot download $what ($*)" >&2
      exit 1
    fi
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  for f in "$deb"/*.deb; do
    dpkg-deb -x "$f" "$dir"
  done
  echo "$*" >"$dir/.unpacked"
  rm -rf "$deb"
}

if [ ! -f "$kdir/.unpacked" ]; then
  kpkg=$(kernel_package)
  if [ -z "$kpkg" ] && [ "$updated" = 0 ]; then
    refresh
    kpkg=$(kernel_package)
  fi
  if [ -z "$kpkg" ]; then
    echo "vm setup: cannot find the kernel package behind $kernel_meta" >&2
    exit 1
  fi
  fetch_unpack "$kdir" "the kernel package behind $kernel_meta" "$kpkg"
fi

if [ "$machine" = arm ]; then
  # The camera's userland: busybox (static), and dash with the C library for
  # the system shell. The camera's own programs are linked statically.
  fetch_unpack "$cache/arm/userland" "the armhf userland" busybox-static:armhf dash:armhf libc6:armhf
fi
