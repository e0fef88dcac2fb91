# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""Debian's packages for the guest, fetched into the cache once (or again
with --refresh) and unpacked: the userland, a kernel for each flavour, and
LAVA's test shell helpers."""

import shutil
import subprocess
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field, replace
from functools import partial
from pathlib import Path

from . import archive, cache, debian_kernel
from ..host.progress import say
from .cache import Part
from .debian_kernel import Choice

USERLAND = ("busybox-static", "i2c-tools", "libi2c0", "libc6")
# Debian's dropbear and what it needs, for a board reached over SSH.
SSHD = ("dropbear-bin", "libtomcrypt1", "libtommath1", "libgmp10", "zlib1g",
        "libcrypt1")


def kernel_arch(flavour: str) -> str:
    return "armhf" if flavour == "armmp" else flavour


@dataclass(frozen=True)
class Guest:
    """The parts of the cache one run uses, resolved once, so that a
    refresh meanwhile changes nothing under it."""
    userland: Part
    kernels: dict[str, Part]   # by flavour, of the kernel a run boots
    lava: Part | None
    templates: Part | None     # lava-server's device-type templates
    sshd: Part | None = None   # dropbear, for a board that serves SSH
    # Every kernel the run asked for: by its name (6.1, 6.12, newest, or a
    # file's), then by flavour.
    choices: dict[str, dict[str, Part]] = field(default_factory=dict)

    def on(self, kernel: str) -> "Guest":
        """The guest with the kernel of that name."""
        return replace(self, kernels=self.choices[kernel]) \
            if kernel in self.choices else self

    def kernel(self, flavour: str) -> Path:
        return self.kernels[flavour].folder

    def source(self, flavour: str) -> str:
        """Where the kernel came from, in a line: Debian's package and its
        version, or the file and its SHA-256."""
        first = self.kernels[flavour].packages.split("\n")[0].split()
        if first and first[0] == "kernel":   # a kernel of one's own
            return " ".join(first[1:])
        return "Debian " + " ".join(first)

    def packages(self, flavour: str) -> str:
        """NAME VERSION of each package a boot of the flavour uses."""
        used = (self.kernels[flavour], self.userland, self.lava)
        return "".join(part.packages for part in used if part is not None)


@dataclass
class Fetch:
    """One run's dealings with the archive: each architecture's lists
    brought up to date once, and what failed said once."""
    folder: Path
    refresh: bool
    failed: dict[str, list[archive.Failed]] = field(default_factory=dict)

    def resolve(self, arch: str, *wanted: str,
                suite: str | None = None) -> dict[str, dict[str, str]]:
        lists = f"{arch} {suite}" if suite else arch
        told = lists in self.failed
        if not told:
            self.failed[lists] = archive.update(self.folder, arch, suite)
        found = archive.show(self.folder, arch, *wanted, suite=suite)
        lines = archive.check_wanted(arch, self.failed[lists], wanted, found)
        for line in [] if told else lines:
            say(line)
        return found


Unpack = Callable[[list[Path], Path], None]


def cached_part(fetch: Fetch, name: str, arch: str,
                packages: tuple[str, ...], unpack: Unpack, what: str,
                suite: str | None = None) -> Part:
    """The part as the cache holds it; fetched where it is missing, or
    with --refresh where the archive has newer packages."""
    held = cache.current(fetch.folder, name)
    if held is not None and not fetch.refresh:
        return held
    found = fetch.resolve(arch, *packages, suite=suite)
    listed = "".join(f"{name} {found[name]['Version']}\n" for name in packages)
    folder = fetch.folder / f"{name}.{cache.digest(listed)}"
    if held is not None and held.folder == folder:
        say(f"{what}: the cache holds the newest")
        return held
    if not folder.is_dir():
        megabytes = sum(int(found[name].get("Size", 0)) for name in packages)
        size = f"about {max(1, megabytes // 1000000)} MB"
        say(f"fetching {what} ({size}, once)" if held is None else
            f"fetching {what} ({size}), newer than the cache's")
        new = cache.fresh(fetch.folder / f"{name}.new")
        unpack(archive.download(fetch.folder, arch, new / "debs", *packages,
                                suite=suite), new)
        shutil.rmtree(new / "debs")
        (new / "packages").write_text(listed)
        new.rename(folder)
    fetched = Part(name, listed, folder)
    cache.link(fetch.folder, fetched)
    return fetched


def unpack_all(debs: list[Path], into: Path) -> None:
    for deb in debs:
        subprocess.run(["dpkg-deb", "-x", deb, into / "root"], check=True)


def unpack_only(kept: str, name: str, debs: list[Path], into: Path) -> None:
    """One folder of the packages, as name: unpacked, never installed, for
    what the package holds rather than what it does."""
    unpack_all(debs, into)
    (into / "root" / kept).rename(into / name)
    shutil.rmtree(into / "root")


# lava-server's device-type templates, to render a device dictionary as a
# lab's server does.
unpack_templates = partial(unpack_only, "usr/share/lava-server/device-types",
                           "device-types")
# LAVA's test shell helpers from lava-dispatcher (installing it brings some
# 150 packages).
unpack_lava = partial(unpack_only, "usr/lib/python3/dist-packages/"
                      "lava_dispatcher/lava_test_shell", "lava_test_shell")


def kernel_part(fetch: Fetch, flavour: str,
                chosen: Choice = debian_kernel.CHOICES[0]) -> Part:
    """The newest kernel of the flavour in the choice's suite: the meta
    package names it, and it names the packages it is split into."""
    arch = kernel_arch(flavour)
    name, suite = debian_kernel.part_name(flavour, chosen), chosen.suite
    held = cache.current(fetch.folder, name)
    if held is not None and not fetch.refresh:
        return held
    meta = f"linux-image-{flavour}"
    image = debian_kernel.image_package(
        fetch.resolve(arch, meta, suite=suite)[meta].get("Depends", ""),
        f"{chosen.debian}'s {meta} ({arch})")
    wanted = debian_kernel.kernel_packages(
        image, fetch.resolve(arch, image, suite=suite)[image].get("Depends", ""))
    release = image.removeprefix("linux-image-")
    return cached_part(fetch, name, arch, wanted,
                       partial(debian_kernel.unpack, arch),
                       f"{chosen.debian}'s {arch} kernel {release}", suite)


def fetch_guest(folder: Path, flavours: Iterable[str], lava: bool,
                refresh: bool, templates: bool = False,
                sshd: bool = False,
                kernels: Iterable[str] = (debian_kernel.DEFAULT,)) -> Guest:
    """The parts the run needs, and with --refresh every part the cache
    holds, fetched where missing or older than the archive's. KERNELS are
    the names of Debian's kernels the run boots; the first is the one
    the guest comes with."""
    fetch, kernels = Fetch(folder, refresh), tuple(kernels)
    held = {path.name for path in folder.iterdir() if path.is_symlink()}
    asked = [chosen for chosen in debian_kernel.CHOICES if chosen.name in kernels]
    wanted = {(flavour, chosen) for flavour in flavours for chosen in asked}
    if refresh:
        wanted |= {(flavour, chosen) for chosen in debian_kernel.CHOICES
                   for flavour in ("armmp", "arm64")
                   if debian_kernel.part_name(flavour, chosen) in held}
    userland = cached_part(fetch, "userland", "armhf", USERLAND, unpack_all,
                           "Debian's armhf busybox and i2c-tools")
    choices: dict[str, dict[str, Part]] = {}
    for flavour, chosen in sorted(wanted, key=lambda pair: (
            debian_kernel.CHOICES.index(pair[1]), pair[0])):
        choices.setdefault(chosen.name, {})[flavour] = kernel_part(
            fetch, flavour, chosen)
    helpers = None
    if lava or (refresh and "lava" in held):
        helpers = cached_part(
            fetch, "lava", "armhf", ("lava-dispatcher",), unpack_lava,
            "LAVA's test shell helpers from Debian's lava-dispatcher")
    server = None
    if templates or (refresh and "lava-server" in held):
        server = cached_part(fetch, "lava-server", "armhf", ("lava-server",),
                             unpack_templates,
                             "lava-server's device-type templates")
    dropbear = None
    if sshd or (refresh and "sshd" in held):
        dropbear = cached_part(fetch, "sshd", "armhf", SSHD, unpack_all,
                               "Debian's armhf dropbear")
    first = next((name for name in kernels if name in choices), None)
    return Guest(userland, choices.get(first, {}) if first else {},
                 helpers if lava else None, server if templates else None,
                 dropbear if sshd else None, choices)
