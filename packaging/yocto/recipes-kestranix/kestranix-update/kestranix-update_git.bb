SUMMARY = "Firmware maintenance tool of the Kestranix camera"
DESCRIPTION = "update installs upgrade packages into the camera's NAND \
partitions (kernel and root filesystem into the bank that is not running), \
lists and extracts packages, shows the installed partition records and sets \
U-Boot environment variables. mkupfw builds upgrade packages."
SECTION = "admin"
LICENSE = "CLOSED"

# git.example.com is a placeholder, not the project's repository: set
# SRC_URI to the git repository you build from before the first build.
SRC_URI = "git://git.example.com/kestranix/update.git;protocol=https;branch=main"
# The commit built, pinned so that parsing fetches nothing and every build
# of this recipe builds the same sources. To move to a newer release, set
# the full commit id of that release on branch main (git rev-parse HEAD)
# and PV's first part to its src/common/version.h.
SRCREV = "d12cde91fbfbf9589156a5193a352e5ffbb3425e"
PV = "0.1.0.1+git"
S = "${WORKDIR}/git"

inherit cmake

# libsodium (meta-oe) checks and makes package signatures; zlib (oe-core)
# computes the CRC-32.
DEPENDS = "libsodium zlib"

# Built and installed by the project's own CMake rules: update into
# ${sbindir}, mkupfw into ${bindir}, the manual pages into ${mandir}
# (${PN}-doc). The unit tests are not built here, and warnings of a newer
# compiler do not stop the image build.
EXTRA_OECMAKE = "-DUPDATE_TESTS=OFF -DUPDATE_WERROR=OFF"
# Cameras that must only ever take signed packages (docs/signing.md): in a
# .bbappend, EXTRA_OECMAKE:append = " -DUPDATE_REQUIRE_SIGNATURES=ON", with
# the trusted keys in the same image.

# The camera needs update only; mkupfw is for whoever makes packages.
PACKAGES =+ "${PN}-mkupfw ${PN}-web"
FILES:${PN}-mkupfw = "${bindir}/mkupfw"
# The reference web page with its two CGI programs, for busybox's httpd
# (httpd -p 80 -h ${datadir}/update/web; docs/progress.md).
FILES:${PN}-web = "${datadir}/update/web"
RDEPENDS:${PN}-web = "${PN} busybox"

# kestranix-update-native gives the build machine mkupfw for image recipes.
BBCLASSEXTEND = "native"
