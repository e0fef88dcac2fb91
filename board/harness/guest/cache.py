# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""The cache of Debian's guest packages: one folder a machine, shared by
every clone, as tuxrun's cache and Buildroot's download folder are.

Each part (the userland, a kernel, LAVA's helpers) is a folder named after
the packages it holds, and a link to it by the part's name, and another by
its name and the cache's format (userland.f4), which a clone of another
version of board/run leaves alone. A part is
whole before its link points to it, so a fetch that stopped halfway leaves
nothing that passes for a cache, and a refresh moves the link only when
the new part is complete. Every run holds use.lock shared and resolves the
links once; a run that finds no other clears the folders no link names."""

import fcntl
import hashlib
import os
import re
import shutil
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from ..host.progress import Stop, say, unwritable, xdg

ENVIRONMENT = "MSGS_IIC_CACHE"
# What a part holds, beside its packages: a part of another format does not
# pass for a cache, and is fetched anew.
FORMAT = 4   # 4: a virtio disk's and the SD hosts' modules too
# A part's folder: its name, then a digest of its packages, or "new" while
# it is being filled.
# A saved board that no run has used for this long is removed.
UNUSED = 30 * 86400
FOLDER = re.compile(r"[a-z0-9-]+\.(new|[0-9a-f]{12})")


def root() -> Path:
    """$MSGS_IIC_CACHE, else msgs_iic/ in the XDG cache folder."""
    named = os.environ.get(ENVIRONMENT)
    if named:
        return Path(named).absolute()
    return xdg("XDG_CACHE_HOME", ".cache") / "msgs_iic"


def ready(folder: Path) -> Path:
    """The cache folder, made if need be; one plain line where it cannot
    be made or written."""
    why = unwritable(folder)
    if why is not None:
        raise Stop(f"cannot use {folder} for the cache of Debian's packages "
                   f"({why}): set {ENVIRONMENT} to a folder that can be "
                   "written")
    return folder


@dataclass(frozen=True)
class Part:
    """One part of the cache: the packages it comes from, as NAME VERSION
    lines, and where they are unpacked."""
    name: str
    packages: str
    folder: Path


def digest(packages: str) -> str:
    return hashlib.sha256(f"{FORMAT}\n{packages}".encode()).hexdigest()[:12]


def current(folder: Path, name: str) -> Part | None:
    """The part the link of this format names, else the plain link's
    where it is of this format (which then gets a link of this format
    too), resolved once; or None."""
    for named in (folder / f"{name}.f{FORMAT}", folder / name):
        if not named.is_symlink():
            continue
        target = named.resolve()
        listed = target / "packages"
        if not listed.is_file():
            continue
        packages = listed.read_text()
        if target.name == f"{name}.{digest(packages)}":
            found = Part(name, packages, target)
            if named.name == name:
                link(folder, found)
            return found
    return None


def link(folder: Path, part: Part) -> None:
    """Points the part's links at its folder, each in one step (a new link
    beside the old one, renamed over it): the plain one, and the one of
    this format, which a clone of another version of board/run leaves
    alone, so that two versions that share the cache in turn never fetch
    a part again."""
    for name in (part.name, f"{part.name}.f{FORMAT}"):
        new = folder / f"{name}.link"
        new.unlink(missing_ok=True)
        new.symlink_to(part.folder.name)
        new.replace(folder / name)


def fresh(folder: Path) -> Path:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def clear_old(folder: Path) -> None:
    """The folders that no link names: earlier parts, and what a stopped
    fetch left behind."""
    linked = {os.readlink(entry) for entry in folder.iterdir()
              if entry.is_symlink()}
    for entry in folder.iterdir():
        if entry.is_symlink() and entry.name.endswith(".link"):
            entry.unlink()
        elif (entry.is_dir() and not entry.is_symlink()
              and FOLDER.fullmatch(entry.name) and entry.name not in linked):
            shutil.rmtree(entry, ignore_errors=True)


def clear_unused(folder: Path, now: float | None = None) -> None:
    """The saved boards that no run has used for UNUSED seconds (a run
    marks its state's key each time it restores it), with one line each;
    never one whose lock a run holds."""
    states = folder / "states"
    now = time.time() if now is None else now
    for key in sorted(states.glob("*.key")) if states.is_dir() else []:
        if now - key.stat().st_mtime < UNUSED:
            continue
        stem = key.name.removesuffix(".key")
        with (states / f"{stem}.lock").open("a") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            for suffix in ("state", "key"):
                (states / f"{stem}.{suffix}").unlink(missing_ok=True)
        (states / f"{stem}.lock").unlink(missing_ok=True)
        say(f"removed the saved board {stem}, which no run has used for "
            f"{UNUSED // 86400} days")


@contextmanager
def in_use(folder: Path) -> Iterator[None]:
    """The run's hold on the cache. Where no other run holds it, the
    folders no link names, and the saved boards no run has used for a
    month, are cleared first."""
    with (folder / "use.lock").open("a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            clear_old(folder)
            clear_unused(folder)
        except BlockingIOError:
            pass
        fcntl.flock(lock, fcntl.LOCK_SH)
        yield
