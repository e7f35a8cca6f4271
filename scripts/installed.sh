# shellcheck shell=bash
# Its variables are read by the scripts that source it.
# shellcheck disable=SC2034
# Sourced by every script that needs Debian's packages: the one place that
# decides whether a package is missing, and installs what is.
#
# pkg_installed NAME[:ARCH] is true when the package is installed for ARCH
# (the machine's own when none is given) or for every architecture.
# `dpkg -s NAME` cannot tell: once a package's armhf instance is installed
# beside the native one, it calls the name ambiguous and fails, which would
# send every run to apt-get.
pkg_installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null | grep -qE "^installed ($arch|all)\$"
}

# pkg_missing NAME[:ARCH]...: prints the packages that are not installed,
# one a line.
pkg_missing() {
  local pkg
  for pkg in "$@"; do
    pkg_installed "$pkg" || echo "$pkg"
  done
}

# Other tools may hold dpkg's lock for a while; apt waits for it.
pkg_apt_opts=(-o DPkg::Lock::Timeout=900)

# pkg_locked COMMAND...: runs COMMAND holding the project's package lock,
# so that two of its scripts never change the packages at once. The test
# command runs a script beside the others that installs packages; apt waits
# for dpkg's lock but not for the package lists' or the archives' lock, so
# a second `apt-get update` at the same moment fails at once ("Could not get
# lock /var/lib/apt/lists/lock"). The lock is a regular file in a folder
# only root can write; a link or anything else in its place is refused.
# Without root (a download into the project's cache) COMMAND runs as it is.
pkg_apt_lock=/run/update-project-apt.lock
pkg_locked() {
  if [ "$(id -u)" -ne 0 ]; then
    "$@"
    return
  fi
  if [ -L "$pkg_apt_lock" ] || { [ -e "$pkg_apt_lock" ] && [ ! -f "$pkg_apt_lock" ]; }; then
    echo "setup: $pkg_apt_lock is not a regular file; not taking it as the package lock" >&2
    return 1
  fi
  flock -w 900 "$pkg_apt_lock" "$@"
}

# pkg_apt ARG...: apt-get with the options above, under the package lock.
# Every apt-get of the project's scripts goes through it.
pkg_apt() {
  pkg_locked apt-get "${pkg_apt_opts[@]}" "$@"
}

# pkg_install NAME[:ARCH]...: installs those of the packages that are
# missing, with fresh package lists; nothing when all are there.
pkg_install() {
  local need
  mapfile -t need < <(pkg_missing "$@")
  [ ${#need[@]} -gt 0 ] || return 0
  pkg_apt update -qq
  DEBIAN_FRONTEND=noninteractive pkg_apt install -y -qq "${need[@]}"
}

# pkg_upgrade_first NAME[:ARCH]...: upgrades now the installed packages that
# installing the missing ones of NAME would upgrade, and nothing else. The
# test command installs the later tiers' packages beside its builds; the
# camera's armhf libraries must have the very versions of the host's, so
# installing them can upgrade the host's C library, its headers and the
# packages tied to them while a compiler reads them. Done first, the
# installation beside the builds only adds packages.
pkg_upgrade_first() {
  local need up
  mapfile -t need < <(pkg_missing "$@")
  [ ${#need[@]} -gt 0 ] || return 0
  pkg_apt update -qq
  # apt-get's simulation: "Inst NAME [INSTALLED] (NEW ...)" for an upgrade.
  mapfile -t up < <(pkg_apt -s install "${need[@]}" | awk '$1 == "Inst" && $3 ~ /^\[/ { print $2 }')
  [ ${#up[@]} -gt 0 ] || return 0
  echo "setup: upgrading first what the later tiers' packages would upgrade: ${up[*]}"
  DEBIAN_FRONTEND=noninteractive pkg_apt install -y -qq --only-upgrade "${up[@]}"
}

# What each script needs from Debian, in one place: the test command
# (scripts/test.sh) installs them all in one go, beside its first build.
# The project's build and tests (scripts/setup.sh); Node.js runs ruff's
# WebAssembly build (scripts/ruff-check.sh), and a machine may have it from
# elsewhere than Debian.
# pkgs_build is what the builds, the unit tests and the C++ and shell lints
# need (`setup.sh --build`): the test command starts on these and fetches
# the rest (Node.js and npm, Chromium) beside its first tiers. ccache lets
# the test command's static build of the virtual camera take the plain
# build's objects (scripts/test.sh); no build needs it otherwise.
pkgs_build=(cmake g++ make libgtest-dev zlib1g-dev libbenchmark-dev libsodium-dev nlohmann-json3-dev ccache)
# The lints (scripts/lint.sh).
pkgs_lint=(clang-tidy clang-format shellcheck)
pkgs_build+=("${pkgs_lint[@]}")
pkgs_setup=("${pkgs_build[@]}" chromium)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  pkgs_setup+=(nodejs npm)
fi
# clang with its fuzzer runtime (scripts/fuzz.sh).
pkgs_fuzz=(cmake clang libclang-rt-dev)
# The unit tests for armhf (scripts/armhf-tests.sh): the cross compiler,
# GoogleTest's sources, zlib and libsodium for armhf, and qemu's user
# emulation unless the machine has it from elsewhere. zlib1g-dev:armhf and
# libsodium-dev:armhf must have the host packages' exact versions; apt
# brings the host's up to the same version when they differ.
pkgs_armhf_tests=(cmake make g++-arm-linux-gnueabihf libgtest-dev zlib1g-dev:armhf libsodium-dev:armhf)
if ! command -v qemu-arm >/dev/null && ! command -v qemu-arm-static >/dev/null; then
  pkgs_armhf_tests+=(qemu-user)
fi
# The camera's update (scripts/build-camera.sh).
pkgs_camera=(cmake make g++-arm-linux-gnueabihf libsodium-dev:armhf zlib1g-dev:armhf nlohmann-json3-dev)
# The virtual cameras' machines and the x86-64 camera's userland
# (scripts/vm/setup.sh; installed without recommended packages).
pkgs_vm=(qemu-system-x86 busybox-static cpio)
pkgs_vm_arm=(qemu-system-arm)
# The CRC-32 benchmark on the ARM virtual camera (scripts/bench-crc.sh --arm).
pkgs_bench_arm=(g++-arm-linux-gnueabihf libbenchmark-dev:armhf zlib1g-dev:armhf)

# pkg_armhf: Debian's armhf packages come through multiarch; adds the
# architecture when the machine does not have it yet, and then sets
# pkg_armhf_added=1 (the package lists must be fetched again).
pkg_armhf_added=0
pkg_armhf() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    pkg_locked dpkg --add-architecture armhf
    pkg_armhf_added=1
  fi
}
