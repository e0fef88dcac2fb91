# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""Debian's kernels for the guest, whichever suite they come from and
however Debian splits them into packages. Debian 12 and 13 ship a kernel
as one linux-image-RELEASE package (boot/vmlinuz-RELEASE, the device trees
under usr/lib/linux-image-RELEASE/); Debian testing ships a small
linux-image-RELEASE that depends on linux-binary-RELEASE (the image, as
usr/lib/modules/RELEASE/vmlinuz), linux-base-RELEASE (the config and the
device trees under usr/lib/modules/RELEASE/dtb/) and
linux-modules-RELEASE. So the files are found by what the packages hold,
not by the packages' names."""

import fnmatch
import gzip
import lzma
import re
import subprocess
import tarfile
from dataclasses import dataclass
from pathlib import Path, PurePosixPath

from . import kernel
from ..boards import KERNEL
from ..host.progress import Stop


@dataclass(frozen=True)
class Choice:
    """A kernel a run may ask for by name: Debian's, from a suite."""
    name: str          # as --kernel takes it
    suite: str | None  # the suite added to the guest's apt; None: the host's own
    debian: str        # the release it comes from, in words


# 6.1 is the host's own suites' kernel (Debian 12's, with its security
# updates), as every run has had it.
CHOICES = (Choice("6.1", None, "Debian 12"), Choice("6.12", "trixie", "Debian 13"),
           Choice("newest", "testing", "Debian testing"))
DEFAULT = KERNEL

# The modules the boards load (I2C controllers, i2c-dev, at24), a virtio
# NIC's for a board reached over SSH, and the disk a saved board reads its
# run's files from.
MODULES = ("*/drivers/i2c/*.ko*", "*/misc/eeprom/at24.ko*",
           "*/drivers/virtio/virtio_mmio.ko*", "*/net/core/failover.ko*",
           "*/drivers/net/net_failover.ko*", "*/drivers/net/virtio_net.ko*",
           "*/drivers/block/virtio_blk.ko*", "*/drivers/mmc/host/*.ko*")


def choice(name: str) -> Choice | None:
    return next((known for known in CHOICES if known.name == name), None)


def part_name(flavour: str, chosen: Choice) -> str:
    """The cache's link for the flavour's kernel of the choice: the 6.1
    one keeps the name it always had, the others sit beside it."""
    return f"kernel-{flavour}" + (f"-{chosen.suite}" if chosen.suite else "")


def depends(field: str) -> list[str]:
    """The package names a Depends field lists, each alternative's too."""
    return [alternative.split()[0] for entry in field.split(",")
            for alternative in entry.split("|") if alternative.strip()]


def image_package(meta_depends: str, meta: str) -> str:
    """The kernel package that a meta package (linux-image-armmp) points
    at: the first of its Depends named linux-image-RELEASE."""
    for name in depends(meta_depends):
        if re.fullmatch(r"linux-image-\d\S*", name):
            return name
    raise Stop(f"{meta} names no kernel package in its Depends: "
               "Debian's packaging has changed beyond what board/run knows")


def kernel_packages(image: str, image_depends: str) -> tuple[str, ...]:
    """The image package and those of its Depends made for the same
    release (linux-binary-, linux-base-, linux-modules-RELEASE), where
    Debian splits a kernel so."""
    release = image.removeprefix("linux-image-")
    split = [name for name in depends(image_depends)
             if name.startswith("linux-") and name.endswith(f"-{release}")]
    return (image, *dict.fromkeys(split))


def place(member: str) -> str | None:
    """Where a kernel package's file goes in the cache's part, or None
    where the guest needs none of it: vmlinuz, config, release's files,
    dtbs/[VENDOR/]NAME.dtb, modules/NAME.ko (flat), modules.builtin."""
    path = PurePosixPath(member.removeprefix("./"))
    parts = path.parts
    if len(parts) == 2 and parts[0] == "boot":
        for kept in ("vmlinuz", "config"):
            if path.name.startswith(f"{kept}-"):
                return kept
        return None
    if path.suffix == ".dtb":
        # usr/lib/linux-image-RELEASE/[VENDOR/]NAME.dtb, or
        # usr/lib/modules/RELEASE/dtb/[VENDOR/]NAME.dtb
        if parts[:2] == ("usr", "lib") and len(parts) > 3 and \
                parts[2].startswith("linux-image-"):
            return str(PurePosixPath("dtbs", *parts[3:]))
        if "dtb" in parts[:-1]:
            return str(PurePosixPath("dtbs", *parts[parts.index("dtb") + 1:]))
        return None
    under = modules_tree(parts)
    if under is None:
        return None
    if under in (("vmlinuz",), ("config",), ("modules.builtin",)):
        return under[0]
    if under[0] == "kernel" and any(fnmatch.fnmatch(member, pattern)
                                    for pattern in MODULES):
        return f"modules/{module_name(path.name)}.ko"
    return None


def modules_tree(parts: tuple[str, ...]) -> tuple[str, ...] | None:
    """What follows [usr/]lib/modules/RELEASE/ in a path, or None."""
    for start in (("lib", "modules"), ("usr", "lib", "modules")):
        if parts[:len(start)] == start and len(parts) > len(start) + 1:
            return parts[len(start) + 1:]
    return None


def module_name(file: str) -> str:
    """NAME of NAME.ko, NAME.ko.xz, NAME.ko.gz or NAME.ko.zst."""
    return re.sub(r"\.ko(\.\w+)?$", "", file)


def release_of(member: str) -> str | None:
    """The kernel's release, as its image's path names it."""
    path = PurePosixPath(member.removeprefix("./"))
    if path.parent.name == "boot" and path.name.startswith("vmlinuz-"):
        return path.name.removeprefix("vmlinuz-")
    under = modules_tree(path.parts)
    if under == ("vmlinuz",):
        return path.parent.name
    return None


def plain(content: bytes, name: str) -> bytes:
    """A module as insmod takes it: busybox's insmod may not unpack one,
    so the host does."""
    if name.endswith(".xz"):
        return lzma.decompress(content)
    if name.endswith(".gz"):
        return gzip.decompress(content)
    if name.endswith(".zst"):
        return subprocess.run(["zstd", "-dc"], input=content, check=True,
                              capture_output=True).stdout
    return content


def unpack_files(debs: list[Path], into: Path) -> None:
    """The kernel's files from its packages, each where place() puts it;
    a part with no image or config is refused, in one line."""
    for deb in debs:
        tar_stream = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb],
                                      stdout=subprocess.PIPE)
        assert tar_stream.stdout is not None
        with tarfile.open(fileobj=tar_stream.stdout, mode="r|") as tar:
            for member in tar:
                target = place(member.name) if member.isfile() else None
                if target is None:
                    continue
                data = tar.extractfile(member)
                assert data is not None
                content = plain(data.read(), member.name)
                release = release_of(member.name)
                if release is not None:
                    (into / "release").write_text(release + "\n")
                (into / target).parent.mkdir(parents=True, exist_ok=True)
                (into / target).write_bytes(content)
        if tar_stream.wait() != 0:
            raise Stop(f"dpkg-deb could not read {deb.name}")
    for needed in ("vmlinuz", "config", "release"):
        if not (into / needed).exists():
            names = " ".join(deb.name for deb in debs)
            raise Stop(f"Debian's kernel packages ({names}) hold no {needed} "
                       "where board/run looks for one")


def unpack(arch: str, debs: list[Path], into: Path) -> None:
    """The kernel's files; an armhf zImage's Image too, unpacked once."""
    unpack_files(debs, into)
    if arch == "armhf":
        kernel.unpack(into)
