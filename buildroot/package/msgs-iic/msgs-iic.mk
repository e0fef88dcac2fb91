################################################################################
#
# msgs-iic
#
################################################################################

MSGS_IIC_VERSION = 0.2.0
# The tree this package sits in, as it is (Buildroot's local site method):
# an image built from a checkout carries that checkout's programs, and
# msgs_iic_on --version names its commit. A package kept apart from the
# sources takes the release tarball instead, as doc/packaging.md says:
# MSGS_IIC_SOURCE and MSGS_IIC_SITE in place of these three lines, and
# scripts/release's line in msgs-iic.hash.
MSGS_IIC_SITE = $(BR2_EXTERNAL_MSGS_IIC_PATH)/..
MSGS_IIC_SITE_METHOD = local
MSGS_IIC_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = \
	--exclude=/build --exclude='/build-*' --exclude=/packages \
	--exclude=/log --exclude=/board/cache
MSGS_IIC_LICENSE = MIT
MSGS_IIC_LICENSE_FILES = LICENSE
MSGS_IIC_INSTALL_STAGING = YES
# The copy has no .git: the commit comes from the checkout it was made from.
MSGS_IIC_CONF_OPTS = -DMSGS_IIC_WERROR=OFF -DBUILD_TESTING=OFF \
	-DMSGS_IIC_CHECKOUT=$(MSGS_IIC_OVERRIDE_SRCDIR)

$(eval $(cmake-package))
