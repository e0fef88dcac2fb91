# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""QEMU's machine protocol (QMP) on its Unix socket: the few commands a
saved board needs, to save its state into a file and to see it restored."""

import json
import socket
import subprocess
import time
from pathlib import Path
from typing import Any, BinaryIO


class QmpError(Exception):
    """What QEMU's QMP said of a command it did not carry out."""


def connect(path: Path, qemu_process: "subprocess.Popen[bytes]",
            seconds: float) -> tuple[socket.socket, BinaryIO]:
    """QMP on its socket, once QEMU has made it, in command mode."""
    deadline = time.monotonic() + seconds
    while True:
        link = socket.socket(socket.AF_UNIX)
        try:
            link.connect(str(path))
            break
        except (FileNotFoundError, ConnectionRefusedError):
            link.close()
            if qemu_process.poll() is not None or time.monotonic() > deadline:
                raise QmpError("QEMU did not start") from None
            time.sleep(0.005)
    reader = link.makefile("rb")
    try:
        reader.readline()   # the greeting
    except OSError:
        raise QmpError("QEMU ended") from None
    ask((link, reader), "qmp_capabilities")
    return link, reader


def ask(qmp: tuple[socket.socket, BinaryIO], command: str,
        **arguments: Any) -> Any:
    link, reader = qmp
    try:
        link.sendall(json.dumps({"execute": command,
                                 "arguments": arguments}).encode() + b"\n")
        lines = iter(reader.readline, b"")
        line = next(lines, b"")
    except OSError:
        line = b""
    while True:
        if not line:
            raise QmpError("QEMU ended")
        answer = json.loads(line)
        if "error" in answer:
            raise QmpError(answer["error"].get("desc", "an error"))
        if "return" in answer:
            return answer["return"]
        line = next(lines, b"")


def migrate(qmp: tuple[socket.socket, BinaryIO], into: Path) -> None:
    """The running board's state into the file, live: QEMU stops the board
    for the last pages only, and it is stopped once it is done."""
    ask(qmp, "migrate", uri=f"file:{into}")
    while True:
        found = ask(qmp, "query-migrate")
        if found.get("status") == "completed":
            return
        if found.get("status") in ("failed", "cancelled"):
            raise QmpError(found.get("error-desc", found["status"]))
        time.sleep(0.02)


def running(qmp: tuple[socket.socket, BinaryIO]) -> None:
    """Waits for the restored board to run: QEMU starts it once the state
    is loaded."""
    while (status := ask(qmp, "query-status")["status"]) != "running":
        if status not in ("inmigrate", "prelaunch"):
            raise QmpError(f"the board is {status}")
        time.sleep(0.005)
