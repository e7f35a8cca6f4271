#!/usr/bin/env bash
# Brings what the virtual camera needs onto a fresh Debian machine:
#  - qemu-system-x86, busybox-static and cpio from Debian's packages, when missing;
#  - the Debian kernel (the versioned package behind linux-image-amd64), downloaded
#    and unpacked into the git-ignored cache out/vm/kernel; it is never installed.
# Safe to run again: every step is skipped when its result is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache=${VM_CACHE:-$repo/out/vm}
mkdir -p "$cache"
# Other tools may hold the package lock for a while; wait for it.
apt_opts=(-o DPkg::Lock::Timeout=900)

need=()
for pkg in qemu-system-x86 busybox-static cpio; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
updated=0
if [ ${#need[@]} -gt 0 ]; then
  echo "vm setup: installing ${need[*]}"
  apt-get "${apt_opts[@]}" update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

kdir=$cache/kernel
# The versioned image package that the meta package depends on, e.g.
# linux-image-6.1.0-58-amd64, fetched into $cache/deb.
download_kernel() {
  local kpkg
  kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$kpkg" ] || return 1
  echo "vm setup: downloading and unpacking $kpkg"
  rm -rf "$cache/deb"
  mkdir -p "$cache/deb"
  (cd "$cache/deb" &&
    apt-get "${apt_opts[@]}" -o APT::Sandbox::User=root download -qq "$kpkg" >/dev/null) || return 1
  echo "$kpkg" >"$cache/deb/.name"
}
if [ ! -f "$kdir/.unpacked" ]; then
  # Package lists may be missing or stale on a fresh machine: refresh once.
  if ! download_kernel; then
    if [ "$updated" = 1 ] || ! apt-get "${apt_opts[@]}" update -qq || ! download_kernel; then
      echo "vm setup: cannot download the kernel package behind linux-image-amd64" >&2
      exit 1
    fi
  fi
  rm -rf "$kdir"
  mkdir -p "$kdir"
  dpkg-deb -x "$(ls "$cache"/deb/*.deb | head -n1)" "$kdir"
  cp "$cache/deb/.name" "$kdir/.unpacked"
  rm -rf "$cache/deb"
fi
