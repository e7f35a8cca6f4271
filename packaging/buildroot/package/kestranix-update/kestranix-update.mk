################################################################################
#
# kestranix-update
#
################################################################################

# git.example.com is a placeholder, not the project's repository: set _SITE
# to the git repository you build from before the first build. _VERSION is
# the commit built, pinned so that every build fetches the same sources; to
# move to a newer release, set the full commit id of that release (git
# rev-parse HEAD). To build a working tree instead, put
# KESTRANIX_UPDATE_OVERRIDE_SRCDIR = /path/to/update into the configuration's
# local.mk.
KESTRANIX_UPDATE_VERSION = d12cde91fbfbf9589156a5193a352e5ffbb3425e
KESTRANIX_UPDATE_SITE = https://git.example.com/kestranix/update.git
KESTRANIX_UPDATE_SITE_METHOD = git
KESTRANIX_UPDATE_LICENSE = PROPRIETARY
KESTRANIX_UPDATE_REDISTRIBUTE = NO

# libsodium checks (update) and makes (mkupfw) package signatures; zlib's
# crc32_z computes the CRC-32 (on a 32-bit core always, elsewhere of long
# buffers).
KESTRANIX_UPDATE_DEPENDENCIES = libsodium zlib
HOST_KESTRANIX_UPDATE_DEPENDENCIES = host-libsodium host-zlib

# The project's own install rules put update into sbin, mkupfw into bin and
# the manual pages into share/man. The unit tests are not built here (they
# run on the build host and under qemu-arm in the project's CI), and warnings
# of a newer compiler do not stop the image build.
KESTRANIX_UPDATE_CONF_OPTS = -DUPDATE_TESTS=OFF -DUPDATE_WERROR=OFF
HOST_KESTRANIX_UPDATE_CONF_OPTS = -DUPDATE_TESTS=OFF -DUPDATE_WERROR=OFF

# Cameras that must only ever take signed packages (docs/signing.md).
ifeq ($(BR2_PACKAGE_KESTRANIX_UPDATE_REQUIRE_SIGNATURES),y)
KESTRANIX_UPDATE_CONF_OPTS += -DUPDATE_REQUIRE_SIGNATURES=ON
endif

ifneq ($(BR2_PACKAGE_KESTRANIX_UPDATE_MKUPFW),y)
define KESTRANIX_UPDATE_REMOVE_MKUPFW
	rm -f $(TARGET_DIR)/usr/bin/mkupfw
endef
KESTRANIX_UPDATE_POST_INSTALL_TARGET_HOOKS += KESTRANIX_UPDATE_REMOVE_MKUPFW
endif

# The reference web page (share/update/web) only when asked for.
ifneq ($(BR2_PACKAGE_KESTRANIX_UPDATE_WEB),y)
define KESTRANIX_UPDATE_REMOVE_WEB
	rm -rf $(TARGET_DIR)/usr/share/update/web
	rmdir $(TARGET_DIR)/usr/share/update 2>/dev/null || true
endef
KESTRANIX_UPDATE_POST_INSTALL_TARGET_HOOKS += KESTRANIX_UPDATE_REMOVE_WEB
endif

$(eval $(cmake-package))
$(eval $(host-cmake-package))
