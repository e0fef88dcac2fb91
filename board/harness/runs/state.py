# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""A saved board's state in the cache: its slot, the key it was saved
under, and the digest that tells a whole state from a torn or damaged
one."""

import fcntl
import hashlib
import os
import shlex
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from ..boards import Board
from ..guest import cache
from ..guest.packages import Guest
from ..host.progress import TOP
from ..host.tools import qemu_version

# What a key holds: another format is another key.
FORMAT = 1


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_digest(path: Path) -> str:
    with path.open("rb") as state:
        return hashlib.file_digest(state, "sha256").hexdigest()


def key(board: Board, line: list[str], run: Path, guest: Guest) -> str:
    """Everything that shapes the saved board, a line each: the command
    line with the run's folder as $RUN."""
    parts = {"format": str(FORMAT), "board": repr(board),
             "qemu": qemu_version(board.qemu),
             "kernel": guest.kernels[board.kernel].folder.name,
             "userland": guest.userland.folder.name,
             "init": digest((TOP / "board" / "init").read_bytes()),
             "dtb": digest((run / "board.dtb").read_bytes()),
             "line": shlex.join(arg.replace(str(run), "$RUN") for arg in line)}
    return "".join(f"{name} {value}\n" for name, value in parts.items())


def slot(board: Board, key_text: str) -> Path:
    """Where the board's state under this key is kept: each kernel, QEMU,
    /init and command line has its own, side by side, so that two clones
    of other versions, or runs on other kernels, never replace each
    other's. Each use marks it, and a state no run has used for a month
    is removed (cache.clear_unused)."""
    folder = cache.root() / "states"
    folder.mkdir(parents=True, exist_ok=True)
    return folder / f"{board.name}.{digest(key_text.encode())[:12]}"


def beside(where: Path, suffix: str) -> Path:
    return where.parent / f"{where.name}.{suffix}"


def usable(where: Path, key_text: str) -> str | None:
    """Why the state cannot be used, or None where it can: missing, saved
    under another key, or not the bytes that were saved."""
    state, kept = beside(where, "state"), beside(where, "key")
    if not state.exists() or not kept.exists():
        return "missing"
    held, _, saved = kept.read_text().rpartition("digest ")
    changed = [line.split()[0] for line, now in
               zip(held.splitlines(), key_text.splitlines()) if line != now]
    if changed or len(held.splitlines()) != len(key_text.splitlines()):
        return (f"it was saved with another {', '.join(changed) or 'key'}")
    if file_digest(state) != saved.strip():
        return "it is damaged (its digest does not match)"
    os.utime(kept)   # used: kept for another month
    return None


def keep(where: Path, made: Path, key_text: str) -> None:
    """The new state in place whole: its key, with its digest, written
    last, so that a state torn between two runs fails its digest."""
    state, kept = beside(where, "state"), beside(where, "key")
    made.replace(state)
    new = beside(where, f"key.{os.getpid()}")
    new.write_text(f"{key_text}digest {file_digest(state)}\n")
    new.replace(kept)


@contextmanager
def saving(where: Path) -> Iterator[bool]:
    """True for the one run that saves the board's state; another run
    meanwhile boots the same way without saving."""
    with beside(where, "lock").open("a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            yield False
            return
        yield True
