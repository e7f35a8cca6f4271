# shellcheck shell=bash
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

# Other tools (or another script of the test command running beside this
# one) may hold the package lock for a while; apt waits for it.
pkg_apt_opts=(-o DPkg::Lock::Timeout=900)

# pkg_install NAME[:ARCH]...: installs those of the packages that are
# missing, with fresh package lists; nothing when all are there.
pkg_install() {
  local need
  mapfile -t need < <(pkg_missing "$@")
  [ ${#need[@]} -gt 0 ] || return 0
  apt-get "${pkg_apt_opts[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive apt-get "${pkg_apt_opts[@]}" install -y -qq "${need[@]}"
}

# pkg_armhf: Debian's armhf packages come through multiarch; adds the
# architecture when the machine does not have it yet, and then sets
# pkg_armhf_added=1 (the package lists must be fetched again).
# pkg_armhf_added is read by the scripts that source this one.
# shellcheck disable=SC2034
pkg_armhf_added=0
# shellcheck disable=SC2034
pkg_armhf() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    pkg_armhf_added=1
  fi
}
