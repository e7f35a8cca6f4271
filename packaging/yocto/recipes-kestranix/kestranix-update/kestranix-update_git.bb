SUMMARY = "Firmware maintenance tool of the Kestranix camera"
DESCRIPTION = "update installs upgrade packages into the camera's NAND \
partitions (kernel and root filesystem into the bank that is not running), \
lists and extracts packages, shows the installed partition records and sets \
U-Boot environment variables. mkupfw builds upgrade packages."
SECTION = "admin"
LICENSE = "CLOSED"

# Placeholder location: point SRC_URI at the project's git repository and pin
# SRCREV to a commit id for release builds.
SRC_URI = "git://git.example.com/kestranix/update.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
PV = "0.1.0.1+git"
S = "${WORKDIR}/git"

inherit cmake

# libsodium (meta-oe) checks and makes package signatures.
DEPENDS = "libsodium"

# Built and installed by the project's own CMake rules: update into
# ${sbindir}, mkupfw into ${bindir}, the manual pages into ${mandir}
# (${PN}-doc). The unit tests are not built here, and warnings of a newer
# compiler do not stop the image build.
EXTRA_OECMAKE = "-DUPDATE_TESTS=OFF -DUPDATE_WERROR=OFF"
# Cameras that must only ever take signed packages (docs/signing.md): in a
# .bbappend, EXTRA_OECMAKE:append = " -DUPDATE_REQUIRE_SIGNATURES=ON", with
# the trusted keys in the same image.

# The camera needs update only; mkupfw is for whoever makes packages.
PACKAGES =+ "${PN}-mkupfw"
FILES:${PN}-mkupfw = "${bindir}/mkupfw"

# kestranix-update-native gives the build machine mkupfw for image recipes.
BBCLASSEXTEND = "native"
