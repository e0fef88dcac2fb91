# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""The one SSH connection of a run on a real board: OpenSSH's master
connection with the user's own configuration, keys and agent, in batch
mode, each command over it; ssh's refusals as one line that says what to
do."""

import re
import shlex
import subprocess
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from ..host.progress import Stop, log_line
from ..options import Remote

CONNECT = 15   # seconds for the connection and the login


@dataclass(frozen=True)
class Link:
    """One connection to a board: ssh's options up to the host, so that
    every command goes over the master connection."""
    remote: Remote
    ssh: tuple[str, ...]

    def command(self, script: str) -> list[str]:
        return [*self.ssh, "--", self.remote.host, script]


def ssh_options(remote: Remote, config: Path | None, control: Path) -> list[str]:
    """ssh with the user's configuration, or the one given; never a
    password, and never another way of checking host keys."""
    given = ["-F", str(config)] if config else []
    return ["ssh", "-T", *given, "-o", "BatchMode=yes",
            "-o", f"ConnectTimeout={CONNECT}",
            "-o", f"ControlPath={control}",
            *(["-p", str(remote.port)] if remote.port else []),
            *(["-l", remote.user] if remote.user else [])]


def refusal(remote: Remote, said: str) -> str:
    """ssh's own error as one line, with what to do."""
    lines = [line.removeprefix("ssh: ") for line in said.splitlines()
             if line.strip() and not line.startswith("@")]
    last = lines[-1] if lines else "ssh ended without a word"
    host = remote.host
    if "Host key verification failed" in said:
        if "HAS CHANGED" in said:
            return (f"its host key is not the one known for it (ssh: {last}): "
                    "if the board was reinstalled, check its new key, then "
                    f"ssh-keygen -R {host}")
        return (f"its host key is not known here (ssh: {last}): check it and "
                f"accept it by connecting once with ssh {remote.given}")
    if "Permission denied" in said:
        return (f"it refused the login (ssh: {last}): board/run logs in with a "
                "key or an agent, never a password; add your key to the "
                "board's authorized_keys")
    if re.search(r"Connection refused|timed out|No route|resolve|unreachable",
                 said):
        return f"cannot reach it (ssh: {last}): is it up, and sshd listening?"
    return f"ssh failed: {last}"


@contextmanager
def connected(remote: Remote, config: Path | None) -> Iterator[Link]:
    """The master connection for the length of the block; one line where
    ssh refuses it."""
    # Its socket in a short folder of its own in /tmp: ssh splits an option
    # at a space and expands a %, and a socket's path has 108 bytes at most,
    # so the TMPDIR of the run's other files could break it.
    with tempfile.TemporaryDirectory(prefix="msgs_iic-ssh.", dir="/tmp") as socket:
        with mastered(remote, config, Path(socket) / "control") as link:
            yield link


@contextmanager
def mastered(remote: Remote, config: Path | None, control: Path) -> Iterator[Link]:
    base = ssh_options(remote, config, control)
    master = subprocess.Popen([*base, "-M", "-N", "-o", "ControlPersist=no",
                               "--", remote.host], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, errors="replace")
    link = Link(remote, (*base, "-o", "ControlMaster=no"))
    deadline = time.monotonic() + 2 * CONNECT
    try:
        while subprocess.run([*base, "-O", "check", "--", remote.host],
                             capture_output=True).returncode != 0:
            if master.poll() is not None:
                said = master.stderr.read() if master.stderr else ""
                log_line(f"ssh {remote.given}", said)
                raise Stop(f"{remote.given}: {refusal(remote, said)}")
            if time.monotonic() > deadline:
                raise Stop(f"{remote.given}: no connection after {2 * CONNECT} s")
            time.sleep(0.1)
        yield link
    finally:
        subprocess.run([*base, "-O", "exit", "--", remote.host],
                       capture_output=True)
        try:
            master.wait(timeout=10)
        except subprocess.TimeoutExpired:
            master.kill()
            master.wait()


def call(link: Link, script: str, data: bytes | None = None) -> str:
    """A command on the board over the connection; what it printed."""
    done = subprocess.run(link.command(script), input=data, capture_output=True)
    if done.returncode != 0:
        said = done.stderr.decode(errors="replace").strip().splitlines()
        raise Stop(f"{link.remote.given}: {shlex.split(script)[0]} failed on the "
                   f"board: {said[-1] if said else done.returncode}")
    return done.stdout.decode(errors="replace")
