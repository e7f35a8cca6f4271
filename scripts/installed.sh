# Sourced by the setup scripts. pkg_installed NAME[:ARCH] is true when the
# package is installed for ARCH (the machine's own when none is given) or
# for every architecture. `dpkg -s NAME` cannot tell: once a package's
# armhf instance is installed beside the native one, it calls the name
# ambiguous and fails, which would send every run to apt-get.
pkg_installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null | grep -qE "^installed ($arch|all)\$"
}
