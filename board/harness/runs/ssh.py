# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""A real board over SSH: the host's OpenSSH client with the user's own
configuration, keys and agent, in batch mode (a password prompt is an
error, not a hang), over one connection for the whole run. The test is
copied over that connection into a folder of its own and run there by
board/test-run, whose marks are read as a console's are."""

import re
import subprocess
import time
from pathlib import Path

from ..guest.image import program
from ..host.progress import TOP, Stop, log_line, say
from ..options import Options, Remote
from .console import wait_for
from .connection import Link, call
from .marks import Run

# The program for each machine uname -m names: Debian's armhf one wants
# ARMv7 at least.
ARCHES = {"armv7l": "armhf", "armv8l": "armhf", "aarch64": "arm64",
          "arm64": "arm64"}
# What the board says of itself, a "name value" line each.
FACTS = r"""echo "machine $(uname -m)"
echo "kernel $(uname -r)"
echo "user $(id -un)"
[ -e /dev/i2c-0 ] && echo "node yes"
[ -r /dev/i2c-0 ] && [ -w /dev/i2c-0 ] && echo "access yes"
echo "adapter $(cat /sys/class/i2c-dev/i2c-0/name 2>/dev/null)"
driver=$(readlink /sys/class/i2c-dev/i2c-0/device/../driver 2>/dev/null)
echo "driver ${driver##*/}"
"""
# The run's folder on the board, in the first place where a program may
# run: a noexec /tmp would refuse the programs with "Permission denied".
MAKE_FOLDER = r"""for base in /tmp /var/tmp "$HOME"; do
    [ -d "$base" ] || continue
    folder=$(mktemp -d "$base/msgs_iic.XXXXXX" 2>/dev/null) || continue
    if printf '#!/bin/sh\n' >"$folder/probe" && chmod 755 "$folder/probe" &&
        "$folder/probe" 2>/dev/null; then
        rm -f "$folder/probe"
        echo "$folder"
        exit 0
    fi
    rm -rf "$folder"
done
"""


def facts(link: Link) -> dict[str, str]:
    """What the board says of itself, checked."""
    said = dict(line.partition(" ")[::2] for line in call(
        link, FACTS).splitlines() if line)
    return checked(link.remote, said)


def checked(remote: Remote, said: dict[str, str]) -> dict[str, str]:
    """A machine that a program here runs on, a /dev/i2c-0, and a user who
    may open it; one line for what is missing."""
    given, machine = remote.given, said.get("machine", "")
    if machine not in ARCHES:
        raise Stop(f"{given}: its machine is {machine or 'unknown'}: board/run "
                   "has programs for armhf (armv7l) and arm64 (aarch64) boards")
    if said.get("node") != "yes":
        raise Stop(f"{given}: no /dev/i2c-0: load i2c-dev there (modprobe "
                   "i2c-dev), and check that the board has an I2C bus 0")
    if said.get("access") != "yes":
        raise Stop(f"{given}: {said.get('user')} may not open /dev/i2c-0 for "
                   "reading and writing: log in as root, or as a user in the "
                   "group that owns it")
    return {"host": remote.host, "user": said.get("user", ""),
            "machine": machine, "arch": ARCHES[machine],
            "kernel": said.get("kernel", ""), "adapter": said.get("adapter", ""),
            "driver": said.get("driver", "") or "-"}


def copy_in(link: Link, programs: Path, options: Options) -> str:
    """The programs, board/test-run and the run's guest commands, copied
    over the connection itself (no scp or sftp needed on the board) into a
    folder of their own; its path on the board. A copy that fails takes
    the folder with it."""
    folder = call(link, MAKE_FOLDER).strip()
    if not re.fullmatch(r"(/[A-Za-z0-9._-]+)*/msgs_iic\.[A-Za-z0-9]+", folder):
        raise Stop(f"{link.remote.given}: no folder on the board that programs "
                   "may run from: /tmp, /var/tmp and the login's home are "
                   "full, read-only or mounted noexec")
    if not folder.startswith("/tmp/"):
        say(f"{link.remote.given}: /tmp is no place to run programs from "
            f"(mounted noexec?): the test goes in {folder}")
    files = {f"bin/{name}": (programs / name).read_bytes()
             for name in ("msgs_iic", "msgs_iic_on")}
    files["test-run"] = (TOP / "board" / "test-run").read_bytes()
    files["program"] = (program(options, f"{folder}/bin", 0) + "\n").encode()
    steps = {"before": options.before, "after": options.after}
    for step, commands in steps.items():
        for number, command in enumerate(commands, 1):
            files[f"{step}/{number:03d}"] = (command + "\n").encode()
    try:
        call(link, f"mkdir {folder}/bin {folder}/before {folder}/after")
        for name, content in files.items():
            call(link, f"cat >{folder}/{name}", content)
        call(link, f"chmod 755 {folder}/bin/msgs_iic {folder}/bin/msgs_iic_on")
    except BaseException:
        remove(link, folder)
        raise
    return folder


def check(link: Link, folder: str, force: bool) -> list[str]:
    """msgs_iic_on's own checks of bus 0 and its adapter, before anything
    is asked or written: a PC's SMBus or a display's channel is refused
    there unless --force. What it said, the 0x50 warning among it."""
    command = f"{folder}/bin/msgs_iic_on --check{' --force' if force else ''} 0"
    done = subprocess.run(link.command(command), capture_output=True,
                          stdin=subprocess.DEVNULL)
    said = done.stderr.decode(errors="replace").splitlines()
    log_line(f"msgs_iic_on --check on {link.remote.given}", "\n".join(said) + "\n")
    if done.returncode != 0:
        last = said[-1].removeprefix("msgs_iic_on: ").removeprefix(
            "refused: ") if said else "no word"
        raise Stop(f"{link.remote.given}: msgs_iic_on refuses bus 0: {last}")
    return [line for line in said if not line.startswith("msgs_iic_on: bus ")]


def run(link: Link, folder: str, board: dict[str, str], timeout: int,
        log: Path) -> Run:
    """board/test-run on the board, its marks read as they come, as from a
    console; a connection cut meanwhile ends the stream, and the run."""
    started = time.monotonic()
    with (log.parent / f"{log.name}.ssh").open("w+") as err:
        # Cut off, the board goes on: msgs_iic_on puts the bytes back, and
        # test-run removes the folder once the program has ended, though no
        # mark reaches here any more.
        session = subprocess.Popen(
            link.command(f"trap '' HUP PIPE; sh {folder}/test-run -r {folder}; "
                         "echo @@done"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        try:
            ending = wait_for(session, log, timeout, started)
        finally:
            if session.poll() is None:
                session.terminate()
            session.wait()
        err.seek(0)
        messages = err.read()
    given = link.remote.given
    return Run(name=given, board=given,
               title=f"{given} ({board['machine']}, adapter "
                     f"'{board['adapter']}')",
               driver=board["driver"], arch=board["arch"], kernel=board["kernel"],
               seconds=round(time.monotonic() - started, 2),
               console=log.read_text(errors="replace"), console_log=log,
               ending=ending, via="SSH", messages=messages,
               facts={key: board[key] for key in ("host", "user", "machine",
                                                  "adapter", "driver")})


def remove(link: Link, folder: str) -> None:
    """The run's folder gone from the board, where the connection still
    stands: only before the test starts, which then removes it itself."""
    subprocess.run(link.command(f"rm -rf {folder}"), capture_output=True)
