# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""A kernel the user built: its image checked for the board's architecture
before anything boots, its modules (a lib/modules/RELEASE tree as `make
modules_install` leaves it, or a tarball of one) read for the drivers the
boards load and for what is built in, and all of it laid out as a part of
the guest like Debian's kernels, under a digest of the files."""

import fnmatch
import gzip
import hashlib
import os
import re
import shutil
import struct
import tarfile
import zlib
from collections.abc import Iterator
from dataclasses import replace
from pathlib import Path, PurePosixPath

from ..boards import Board, Target
from ..host.progress import Stop, person, say, shown
from ..options import OwnKernel
from . import debian_kernel, kernel
from .cache import Part
from .packages import Guest

# What each driver the boards load is, as the kernel's configuration names it.
OPTIONS = {"i2c-dev": "CONFIG_I2C_CHARDEV", "at24": "CONFIG_EEPROM_AT24",
           "i2c-versatile": "CONFIG_I2C_VERSATILE", "i2c-imx": "CONFIG_I2C_IMX",
           "i2c-bcm2835": "CONFIG_I2C_BCM2835", "i2c-aspeed": "CONFIG_I2C_ASPEED",
           "i2c-mv64xxx": "CONFIG_I2C_MV64XXX", "virtio_mmio": "CONFIG_VIRTIO_MMIO",
           "virtio_blk": "CONFIG_VIRTIO_BLK", "bcm2835": "CONFIG_MMC_BCM2835",
           "sdhci": "CONFIG_MMC_SDHCI", "sdhci-pltfm": "CONFIG_MMC_SDHCI_PLTFM",
           "sdhci-of-aspeed": "CONFIG_MMC_SDHCI_OF_ASPEED",
           "sunxi-mmc": "CONFIG_MMC_SUNXI"}
ARM64_MAGIC = b"ARMd"   # at 0x38 of an arm64 Image
UIMAGE_ARCH = {2: "arm", 22: "arm64"}   # a legacy uImage header's architecture
NAME = "own-kernel"
OWN = "own"   # the kernel's name in a run's rows


def kind(data: bytes) -> str | None:
    """arm for a 32-bit ARM zImage or uImage, arm64 for an arm64 Image
    (as it is, or gzip'd as a vmlinuz), None for anything else."""
    if len(data) >= 0x28 and struct.unpack_from("<I", data, 0x24)[0] == \
            kernel.ZIMAGE_MAGIC:
        return "arm"
    if len(data) >= kernel.UIMAGE.size and \
            struct.unpack_from(">I", data)[0] == kernel.UIMAGE_MAGIC:
        return UIMAGE_ARCH.get(data[29])
    if data[0x38:0x3C] == ARM64_MAGIC:
        return "arm64"
    if data[:2] == b"\x1f\x8b":
        head = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data, 0x40)
        return "arm64" if head[0x38:0x3C] == ARM64_MAGIC else None
    return None


def refusal(path: Path, board: Board) -> str | None:
    """Why the file cannot be the board's kernel, or None where it can."""
    try:
        with path.open("rb") as file:
            head = file.read(1 << 16)
    except OSError as error:
        return f"--kernel {path}: cannot read it ({error.strerror})"
    wanted = "arm64" if board.kernel == "arm64" else "arm"
    found = kind(head)
    words = {"arm": "a 32-bit ARM kernel (zImage or uImage)",
             "arm64": "an arm64 kernel (Image, or vmlinuz)"}
    if found is None:
        return (f"--kernel {path}: not a Linux kernel for ARM (no zImage, "
                f"uImage or arm64 Image header); {board.name} boots "
                f"{words[wanted]}")
    if found != wanted:
        return (f"--kernel {path}: {words[found].split(' (')[0]}, where "
                f"{board.name} boots {words[wanted]}")
    return None


def release_in(data: bytes) -> str | None:
    """The release that the kernel's banner names, where it can be read:
    in an Image as it is, or in a zImage's xz or gzip payload."""
    images = [data]
    if data[:2] == b"\x1f\x8b":
        images.append(gzip.decompress(data))
    elif kind(data) == "arm":
        try:
            images.append(kernel.payload(data, "the kernel"))
        except Stop:
            start = data.find(b"\x1f\x8b\x08")
            if start >= 0:
                images.append(zlib.decompressobj(16 + zlib.MAX_WBITS)
                              .decompress(data[start:]))
    for image in images:
        found = re.search(rb"Linux version (\S+) \(", image)
        if found:
            return found.group(1).decode(errors="replace")
    return None


def module_files(given: Path) -> Iterator[tuple[PurePosixPath, bytes]]:
    """Each file of a modules tree or tarball, by its path (a folder's
    paths start with the folder's own name)."""
    if given.is_dir():
        for folder, _, files in os.walk(given):
            for name in files:
                path = Path(folder) / name
                if path.is_file() and not path.is_symlink():
                    relative = path.relative_to(given.parent)
                    yield PurePosixPath(*relative.parts), path.read_bytes()
        return
    try:
        with tarfile.open(given) as tar:
            for member in tar:
                data = tar.extractfile(member) if member.isfile() else None
                if data is not None:
                    yield PurePosixPath(member.name.removeprefix("./")), data.read()
    except (tarfile.TarError, OSError) as error:
        why = person(error) if isinstance(error, OSError) else str(error)
        raise Stop(f"--modules {shown(given)}: not a folder nor a tarball that "
                   f"can be read ({why})") from None


def place(path: PurePosixPath) -> tuple[str, str | None] | None:
    """Where a modules tree's file goes in the part, and the release its
    folder names: modules/NAME.ko for a driver the boards load,
    modules.builtin; None for the rest."""
    parts = path.parts
    if parts and parts[-1] == "modules.builtin":
        return "modules.builtin", parts[-2] if len(parts) > 1 else None
    if "kernel" not in parts[:-1]:
        return None
    at = parts.index("kernel")
    if not any(fnmatch.fnmatch(str(path), pattern)
               for pattern in debian_kernel.MODULES):
        return None
    return (f"modules/{debian_kernel.module_name(parts[-1])}.ko",
            parts[at - 1] if at > 0 else None)


def builtin(folder: Path) -> set[str] | None:
    """The modules built into the kernel, as modules.builtin lists them
    (NAME, with - for _), or None where it is not known."""
    listed = folder / "modules.builtin"
    if not listed.exists():
        return None
    return {debian_kernel.module_name(PurePosixPath(line).name).replace("_", "-")
            for line in listed.read_text().split()}


def missing(folder: Path, modules: tuple[str, ...]) -> list[str]:
    """The drivers of MODULES that the kernel has neither as a module nor
    built in, where modules.builtin tells."""
    inside = builtin(folder)
    if inside is None:
        return []
    return [name for name in modules if not (folder / "modules" / f"{name}.ko")
            .exists() and name.replace("_", "-") not in inside]


def is_builtin(folder: Path, module: str) -> bool:
    inside = builtin(folder)
    return inside is not None and module.replace("_", "-") in inside


def digest_of(path: Path) -> str:
    if path.is_dir():
        total = hashlib.sha256()
        for name, data in sorted(module_files(path)):
            total.update(f"{name}\n".encode() + hashlib.sha256(data).digest())
        return total.hexdigest()
    with path.open("rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def make_part(own: OwnKernel, board: Board, dtb: Path, work: Path) -> Part:
    """The kernel's part for the run, in its own folder: vmlinuz as given,
    the release, the modules (unpacked by the host: busybox's insmod may
    not unpack one) and the device tree under the board's name."""
    sources = [("kernel", own.kernel), ("dtb", dtb)] + (
        [("modules", own.modules)] if own.modules else [])
    listed = "".join(f"{what} {path.name} sha256:{digest_of(path)}\n"
                     for what, path in sources)
    folder = work / f"{NAME}.{hashlib.sha256(listed.encode()).hexdigest()[:12]}"
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "modules").mkdir(parents=True)
    shutil.copyfile(own.kernel, folder / "vmlinuz")
    (folder / "dtbs" / board.dtb).parent.mkdir(parents=True)
    shutil.copyfile(dtb, folder / "dtbs" / board.dtb)
    releases: set[str] = set()
    if own.modules and own.modules.is_dir() and (own.modules / "kernel").is_dir():
        releases.add(own.modules.resolve().name)   # lib/modules/RELEASE itself
    for path, data in module_files(own.modules) if own.modules else ():
        placed = place(path)
        if placed is not None:
            (folder / placed[0]).write_bytes(
                debian_kernel.plain(data, path.name))
            releases |= {placed[1]} if placed[1] else set()
    release = release_in((folder / "vmlinuz").read_bytes()) or \
        (sorted(releases)[0] if releases else "unknown")
    if releases and release not in releases:
        raise Stop(f"--modules {shown(own.modules or Path())} are for "
                   f"{' '.join(sorted(releases))}, not for the "
                   f"kernel's {release}")
    (folder / "release").write_text(release + "\n")
    (folder / "packages").write_text(listed)
    return Part(NAME, listed, folder)


def check(part: Part, board: Board, i2c_dev: bool) -> None:
    """Refuses, before the boot, a kernel that lacks a driver the run
    loads, naming its option, where modules.builtin tells."""
    needed = (board.module, "at24", "i2c-dev")
    for name in missing(part.folder, needed):
        raise Stop(f"the kernel has no {name}, neither built in nor among "
                   f"its modules: it needs {OPTIONS.get(name, name)}=y or =m")
    if not i2c_dev and is_builtin(part.folder, "i2c-dev"):
        raise Stop("--no-i2c-dev: the kernel has i2c-dev built in "
                   "(CONFIG_I2C_CHARDEV=y), so it cannot be unloaded; "
                   "build it as a module (=m)")


def with_own(guest: Guest, own: OwnKernel | None, target: Target,
             i2c_dev: bool, work: Path) -> Guest:
    """The guest with the user's kernel as the one it boots; Debian 12's
    device tree of the board where no --dtb is given."""
    if own is None:
        return guest
    board = target.board
    dtb = own.dtb
    if dtb is None:
        dtb = guest.kernel(board.kernel) / "dtbs" / board.dtb
        say(f"booting {shown(own.kernel)} with Debian 12's device tree of "
            f"{board.name} (--dtb gives another)")
    part = make_part(own, board, dtb, work)
    check(part, board, i2c_dev)
    choices = {**guest.choices, OWN: {board.kernel: part}}
    return replace(guest, kernels=choices[OWN], choices=choices)
