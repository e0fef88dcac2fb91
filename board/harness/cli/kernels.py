# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""--kernel, --dtb and --modules: the kernels a run boots, Debian's by
name or one's own from files, read and checked before anything is
installed, fetched or booted."""

import os
from dataclasses import replace
from pathlib import Path

from ..boards import Target
from ..guest import debian_kernel, own_kernel
from ..options import OwnKernel
from .rules import BadInput

NAMES = tuple(choice.name for choice in debian_kernel.CHOICES)
OWN = own_kernel.OWN


def kernels(text: str) -> tuple[str, ...] | Path:
    """Debian's kernels by name, a list of them, or all; else a file."""
    names = text.split(",")
    if text in (*NAMES, "all") or "," in text:
        asked: list[str] = []
        for name in names:
            if name not in (*NAMES, "all"):
                raise BadInput(f"unknown --kernel '{name}' in '{text}' "
                               f"({' '.join(NAMES)} or all)")
            asked += NAMES if name == "all" else [name]
        return tuple(dict.fromkeys(asked))
    if not (os.path.isfile(text) and os.access(text, os.R_OK)):
        raise BadInput(f"--kernel takes {' '.join(NAMES)}, all, a list of "
                       f"them or a kernel's file; no readable file '{text}'")
    return Path(text)


def own(kernel: Path, dtb: str | None, modules: str | None) -> OwnKernel:
    if dtb is not None and not (os.path.isfile(dtb) and os.access(dtb, os.R_OK)):
        raise BadInput(f"--dtb: no readable file '{dtb}'")
    if modules is not None and not os.path.exists(modules):
        raise BadInput(f"--modules: no folder or tarball '{modules}'")
    return OwnKernel(kernel, Path(dtb) if dtb else None,
                     Path(modules) if modules else None)


def with_kernels(targets: tuple[Target, ...], text: str, dtb: str | None,
                 modules: str | None
                 ) -> tuple[tuple[Target, ...], OwnKernel | None]:
    """A row for each board and kernel; with a kernel's file, the one
    board asked for, checked that the file can be its kernel."""
    asked = kernels(text)
    if isinstance(asked, tuple):
        if dtb is not None or modules is not None:
            raise BadInput(f"{'--dtb' if dtb is not None else '--modules'} "
                           "goes with --kernel FILE, a kernel of your own")
        return tuple(replace(target, kernel=name) for target in targets
                     for name in asked), None
    if len({target.board for target in targets}) > 1:
        raise BadInput("--kernel FILE is one board's kernel: name the board "
                       "with --board")
    why = own_kernel.refusal(asked, targets[0].board)
    if why is not None:
        raise BadInput(why)
    return tuple(replace(target, kernel=OWN) for target in targets), \
        own(asked, dtb, modules)
