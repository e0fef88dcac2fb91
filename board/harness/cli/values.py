# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""board/run's option values, each read and checked on its own: the
board and its programs, the chip, the numbers, the files and the SSH
remotes; one line for a value that will not do."""

import argparse
import os
import re

from .. import boards
from ..boards import ARCHES, Target
from ..options import Remote
from .rules import BadInput

# [USER@]HOST[:PORT]: a name or an address, an IPv6 one in brackets; never
# anything ssh could take for an option.
REMOTE = re.compile(r"(?:(?P<user>[A-Za-z0-9_][A-Za-z0-9._-]*)@)?"
                    r"(?P<host>[A-Za-z0-9][A-Za-z0-9._-]*|\[[0-9A-Fa-f:.]+\])"
                    r"(?::(?P<port>[0-9]{1,5}))?")

# What each option's value is, as the usage names it.
VALUES = {"--board": "NAME", "--arch": "ARCH", "--eeprom-bus": "N",
          "--eeprom-image": "FILE", "--before": "CMD", "--after": "CMD",
          "--report": "DIR", "--picture": "FILE", "--timeout": "SEC",
          "--lava": "DIR", "--lava-url": "BASE", "--lava-repo": "URL",
          "--lava-submit": "URL", "--results": "FILE", "--junit": "FILE",
          "--ssh": "[USER@]HOST[:PORT]", "--ssh-config": "FILE",
          "--program-root": "ROOT", "--kernel": "K", "--dtb": "FILE",
          "--modules": "DIR|TARBALL"}


def check_values(given: argparse.Namespace) -> None:
    for option in ("board", "arch", "eeprom_bus", "eeprom_image",
                   "eeprom_chip", "report",
                   "picture", "timeout", "lava", "lava_url", "lava_repo",
                   "lava_submit", "results", "junit", "ssh_config",
                   "program_root", "kernel", "dtb", "modules"):
        if getattr(given, option) == "":
            name = f"--{option.replace('_', '-')}"
            raise BadInput(f"{name} needs a value: {name} {VALUES[name]}")
    for option in ("before", "after", "ssh"):
        if "" in getattr(given, option):
            raise BadInput(f"--{option} needs a value: --{option} "
                           f"{VALUES['--' + option]}")
    if not re.fullmatch(r"[1-9][0-9]*", given.timeout):
        raise BadInput("--timeout takes a positive whole number of seconds, "
                       f"not '{given.timeout}'")
    if given.bench is not None and not re.fullmatch(r"[1-9][0-9]*",
                                                    given.bench):
        raise BadInput("--bench takes a positive whole number of boots, "
                       f"not '{given.bench}'")
    if not re.fullmatch(r"[0-9]+", given.eeprom_bus):
        raise BadInput("--eeprom-bus takes a bus number, not "
                       f"'{given.eeprom_bus}'")
    image = given.eeprom_image
    if image and not (os.path.isfile(image) and os.access(image, os.R_OK)):
        raise BadInput(f"--eeprom-image: no readable file '{image}'")


def part(name: str) -> boards.Chip:
    found = boards.chip(name)
    if found is None:
        raise BadInput(f"unknown --eeprom-chip '{name}' "
                       f"({' '.join(c.name for c in boards.CHIPS)})")
    return found


def targets(name: str, arch: str | None) -> tuple[Target, ...]:
    """The board asked for, or for --board all every board with an armhf
    program, and with an arm64 one too where its kernel is 64-bit."""
    if arch is not None and arch not in ARCHES:
        raise BadInput(f"unknown --arch '{arch}' ({' or '.join(ARCHES)})")
    if name == "all":
        if arch is not None:
            raise BadInput("--board all runs each board's programs, so "
                           "--arch has nothing to choose")
        return tuple(Target(board, arch) for board in boards.BOARDS
                     for arch in ARCHES
                     if arch == "armhf" or board.kernel == "arm64")
    found = boards.find(name)
    if found is None:
        raise BadInput(f"unknown board '{name}' "
                       f"({' '.join(boards.names())} or all)")
    if arch == "arm64" and found.kernel != "arm64":
        raise BadInput(f"--arch arm64: {name}'s kernel is 32-bit; the "
                       "arm64 program needs a 64-bit one")
    return (Target(found, arch or "armhf"),)


def remote(text: str) -> Remote:
    """[USER@]HOST[:PORT], checked: one line for anything else."""
    found = REMOTE.fullmatch(text)
    port = int(found["port"]) if found and found["port"] else None
    if found is None or (port is not None and not 0 < port < 65536):
        raise BadInput(f"--ssh takes [USER@]HOST[:PORT], not '{text}'")
    return Remote(text, found["host"].strip("[]"), found["user"], port)
