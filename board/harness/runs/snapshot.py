# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""A board booted once and saved, and restored by the runs after it.

The first run boots the board until /init has loaded its modules and says
@@saved, before anything of the run is known, and saves QEMU's state with
QMP's migrate to a file in the cache; it goes on from there. A later run
starts QEMU with -incoming from that file: the board is back at @@saved in
a fraction of a second. Either way board/run then sends a go line, and
/init reads the run's own files (board.conf, the programs, the test, the
chip's image) from a disk: its contents are not part of a saved state, so
each run brings its own. Both sides run the board on qemu.ICOUNT's clock.

A state is kept under a digest of the board and QEMU's command line, with
the key it was saved under beside it (the board's record, the kernel, the
guest's parts, QEMU's version, the command line) and the digest of the
state itself; a state whose key or digest does not match is never used."""

import os
import select
import socket
import subprocess
import time
from dataclasses import replace
from pathlib import Path
from typing import BinaryIO

from ..boards import Board, Target
from ..guest import image
from ..guest.own_kernel import OPTIONS
from ..guest.packages import Guest
from ..host.progress import Stop, say
from ..options import Options
from . import qemu
from .console import Ending, wait_for
from .marks import Run
from .qmp import QmpError, ask, connect, migrate, running
from .state import beside, keep, key, saving, slot, usable

# What /init says once it waits for the go line.
SAVED = "@@saved"
# The disk of the run's files: always this size, since the board saw its
# size when it was saved. Sparse; the archive at its start.
DISK_BYTES = 64 << 20
DISK = "run.img"   # in the run's folder
# A restored board speaks within a second or two, even on a loaded host; one
# silent this long never comes back up (a state saved badly under load).
SILENT = 30
BLOCK = 64 << 10   # what /init reads the archive in
# The disk in the guest: an SD card's number is its slot's alias, if any.
DEVICE = {"virtio": "/dev/vda", "sd": "/dev/mmcblk?"}
# The run's own files in the guest's image, which go on the disk instead.
RUN_FILES = ("etc/board.conf", "etc/eeprom.img", "bin/msgs_iic",
             "bin/msgs_iic_on", "bin/test-run", "test", "opt", "lava")


def savable(board: Board) -> bool:
    return board.run_disk != ""


def wanted(board: Board, options: Options) -> bool:
    return savable(board) and not options.cold


def split(board: Board, modules: Path, disk: Path, root: Path) -> None:
    """The run's files out of the image and onto the disk; the image keeps
    a board.conf of its own, which names the disk, and the disk's
    modules."""
    image.add_modules(modules, board.disk_modules, root)
    files = disk.parent / "run-files"
    for name in RUN_FILES:
        if (root / name).exists():
            (files / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).rename(files / name)
    (root / "etc" / "board.conf").write_text(
        f"bus_module={board.module}\nbus_option={OPTIONS[board.module]}\n"
        "eeprom_bus=0\n"
        f"run_disk='{DEVICE[board.run_disk.split(',')[0]]}'\n"
        f"run_disk_modules='{' '.join(board.disk_modules)}'\n"
        f"run_disk_late={'yes' if board.disk_late else 'no'}\n")
    archive = image.cpio(files)
    if len(archive) > DISK_BYTES:
        raise Stop(f"the run's files ({len(archive) >> 20} MB) do not fit "
                   f"the saved board's disk ({DISK_BYTES >> 20} MB): run with "
                   "--cold")
    with disk.open("wb") as out:
        out.write(archive)
        out.truncate(DISK_BYTES)
    beside(disk, "size").write_text(f"{len(archive)}\n")


def disk_devices(board: Board, disk: Path) -> list[str]:
    drive = f"file={disk},format=raw"
    if board.run_disk.startswith("sd"):
        return ["-drive", f"if={board.run_disk},{drive}"]
    return ["-drive", f"if=none,id=run,{drive},readonly=on",
            "-device", "virtio-blk-device,drive=run"]


def boot(target: Target, options: Options, guest: Guest, work: Path) -> Run:
    """The run on a restored board, or where there is no state to restore
    (or it cannot be used), a boot that saves one on its way."""
    board, run = target.board, work / target.name
    disk = run / DISK
    modules = guest.kernel(board.kernel) / "modules"
    line, release = qemu.prepare(target, options, guest, work,
                                 split=lambda root: split(board, modules, disk, root))
    line += [*board.saved_with, *qemu.ICOUNT, *disk_devices(board, disk),
             "-qmp", f"unix:{run / 'qmp.sock'},server=on,wait=off"]
    key_text = key(board, line, run, guest)
    where = slot(board, key_text)
    why = "refreshed" if options.refresh else usable(where, key_text)
    if why is None:
        restored = restore(target, options, line, where, release, guest, work)
        if isinstance(restored, Run):
            return restored
        why = restored
    if why not in ("missing", "refreshed"):
        say(f"the saved state of {board.name} is not used: {why}; booting "
            "it afresh, and saving it anew")
    return save(target, options, line, where, key_text, release, guest, work)


def started(target: Target, release: str, how: str) -> None:
    arch = "" if target.arch == "armhf" else f" (msgs_iic for {target.arch})"
    say(f"{how} {target.board.name} with kernel {release}{arch}")


def restore(target: Target, options: Options, line: list[str], where: Path,
            release: str, guest: Guest, work: Path) -> Run | str:
    """The run on the board as it was saved; or, where QEMU could not load
    the state or the board stayed silent once it had, why."""
    run = work / target.name
    console_log = run / qemu.CONSOLE
    started(target, release, "restoring")
    began = time.monotonic()
    with (run / "qemu.err").open("wb") as err:
        process = qemu.start_qemu(
            [*line, "-incoming", f"file:{beside(where, 'state')}"], err)
        try:
            qmp = connect(run / "qmp.sock", process, options.timeout)
            running(qmp)
        except QmpError as error:
            qemu.stop(process)
            return f"QEMU could not load it ({last_message(run) or error})"
        except BaseException:
            qemu.stop(process)   # a signal while it loads
            raise
        try:
            go(process, run / DISK)
            assert process.stdout is not None
            silent = min(SILENT, options.timeout)
            if not select.select([process.stdout], [], [], silent)[0]:
                return f"it stayed silent for {silent} s once restored"
            ending = wait_for(process, console_log, options.timeout, began)
        finally:
            qemu.stop(process)
            qemu.keep_console(console_log, target.name)
    return replace(qemu.record(target, guest, release, console_log, ending,
                               time.monotonic() - began, work), restored=True)


def last_message(run: Path) -> str:
    said = (run / "qemu.err").read_text(errors="replace").strip()
    return said.splitlines()[-1] if said else ""


def go(process: "subprocess.Popen[bytes]", disk: Path) -> None:
    """The go line, with the length of the disk's archive in 64 KiB
    blocks."""
    assert process.stdin is not None
    blocks = -(-int(beside(disk, "size").read_text()) // BLOCK)
    process.stdin.write(f"go {blocks}\n".encode())
    process.stdin.flush()


def save(target: Target, options: Options, line: list[str], where: Path,
         key_text: str, release: str, guest: Guest, work: Path) -> Run:
    """A boot to @@saved, the state saved there where no other run is
    saving it, and the run from there."""
    board, run = target.board, work / target.name
    console_log = run / qemu.CONSOLE
    started(target, release, "booting")
    began = time.monotonic()
    with (run / "qemu.err").open("wb") as err, saving(where) as first:
        process = qemu.start_qemu(line, err)
        try:
            qmp = connect(run / "qmp.sock", process, options.timeout)
            ending = wait_for(process, console_log, options.timeout, began,
                              success=SAVED)
            if ending.kind == "done":
                if first:
                    store(board, qmp, where, key_text)
                go(process, run / DISK)
                rest = wait_for(process, console_log, options.timeout, began,
                                append=True)
                ending = Ending(rest.kind, rest.line,
                                {**ending.times, **rest.times})
        except QmpError as error:
            said = last_message(run)
            ending = Ending("fail", said or f"QEMU's QMP: {error}")
        finally:
            qemu.stop(process)
            qemu.keep_console(console_log, target.name)
    return qemu.record(target, guest, release, console_log, ending,
                       time.monotonic() - began, work)


def store(board: Board, qmp: tuple[socket.socket, BinaryIO], where: Path,
          key_text: str) -> None:
    """The board's state into the cache, whole or not at all; the board
    runs on."""
    made = beside(where, f"new.{os.getpid()}")
    say(f"saving {board.name}'s state for the runs after this one")
    try:
        migrate(qmp, made)
        keep(where, made, key_text)
    except QmpError as error:
        say(f"{board.name} cannot be saved ({error}): its runs boot it afresh")
    finally:
        made.unlink(missing_ok=True)
    ask(qmp, "cont")
