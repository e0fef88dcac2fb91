# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors
SUMMARY = "Write and read-back test for an I2C EEPROM at 0x50"
DESCRIPTION = "msgs_iic writes the bytes 0 to 7 to the EEPROM at bus \
address 0x50 on /dev/i2c-0 from word address 0x10 in one I2C_RDWR request, \
reads them back in one combined request and prints them; msgs_iic_on BUS \
runs it on another bus and puts back the eight bytes it overwrites. \
WARNING: on a PC, 0x50 is often a memory module's SPD EEPROM or a monitor's \
EDID. The -dev and -staticdev packages hold the routines as a static library \
with their header, CMake package and pkg-config file."
HOMEPAGE = "https://git.example.invalid/msgs_iic"
SECTION = "console/utils"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=4f97e822e21c0c81a21e1554dcb18de5"

# The tree this layer sits in, as it is: an image built from a checkout
# carries that checkout's programs, and the version names it
# (msgs_iic_on --version gives the commit). EXTERNALSRC:pn-msgs-iic in
# local.conf points at another clone. A layer kept apart from the sources
# takes the release tarball instead, as doc/packaging.md says: SRC_URI and
# SRC_URI[sha256sum] from scripts/release, S = "${WORKDIR}/msgs_iic-${PV}",
# and without these lines.
inherit externalsrc
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(d.getVar('FILE_DIRNAME'), '..', '..', '..'))}"
# No oe-workdir and oe-logs links left in the checkout.
EXTERNALSRC_SYMLINKS = ""

inherit cmake

# The distribution's compiler and flags, whose warnings are not errors here.
EXTRA_OECMAKE = "-DMSGS_IIC_WERROR=OFF -DBUILD_TESTING=OFF"

# The packages as Yocto splits them: ${PN} the programs, ${PN}-dev the
# header, CMake package and pkg-config file, ${PN}-staticdev the library,
# ${PN}-doc the man pages and the licence.
