# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors
"""msgs_iic_on as a person with a real board meets it when things go wrong.

The real binary runs on the chip that every process shares (fake_i2c's
FAKE_EEPROM_FILE), with its default journals under /var/lib, /run and /tmp
of tests/private_roots: killed at every system call of a good run and of a
recovery run, failed at every one, and left in the places, by the users and
on the chips that a run can meet. After each, the chip is as found once the
next run is done, and no journal or temporary is left.
"""

import os
import random
import re
import shutil
import signal
import subprocess
from collections import Counter
from pathlib import Path
from typing import Callable, List, Optional, Tuple

import pytest

ON = os.environ.get("MSGS_IIC_ON_BIN", "")
FAKE = os.environ.get("FAKE_I2C_SO", "")
BASE = Path(os.environ.get("MSGS_IIC_PRIVATE_ROOTS", "/nonexistent"))
FOLDERS = {"var": "/var/lib", "run": "/run", "tmp": "/tmp"}
USER = "nobody"     # a user a fresh Debian has
PATTERN = bytes(range(8))
# Calls that cannot fail as asked: an exit, or the exec strace makes.
UNFAILING = {"exit_group", "exit", "rt_sigreturn", "execve"}


def private() -> bool:
    """Whether this runs where tests/private_roots put it, /var/lib and all."""
    def same(a: Path, b: str) -> bool:
        x, y = os.stat(a), os.stat(b)
        return (x.st_dev, x.st_ino) == (y.st_dev, y.st_ino)
    try:
        return all(same(BASE / k, v) for k, v in FOLDERS.items())
    except OSError:
        return False


pytestmark = pytest.mark.skipif(
    not (ON and FAKE and shutil.which("strace") and private()),
    reason="runs under tests/private_roots, with strace, as CTest starts it")


def chip_of(seed: int) -> bytes:
    """256 bytes of a chip whose bytes at 0x10 are neither one value nor the
    test's pattern."""
    data = bytearray(random.Random(seed).randbytes(256))
    data[0x10:0x18] = bytes(0xa0 + i for i in range(8))
    return bytes(data)


A = chip_of(1)
B = bytes(chip_of(2)[:0x10]) + PATTERN + chip_of(2)[0x18:]


class Rig:
    """The shared chip, the private roots, and runs of msgs_iic_on on bus 0."""

    def __init__(self) -> None:
        self.chip = BASE / "chip"
        self.other = B    # the chip off the bus

    def reset(self, chip: bytes = A) -> None:
        # msgs_iic_on's folders alone: a clone under /tmp is seen there too.
        for entry in self.folders():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()
        (BASE / "tmp").chmod(0o1777)
        self.put(chip)

    def put(self, chip: bytes) -> None:
        self.chip.write_bytes(chip)
        self.chip.chmod(0o666)

    def bytes(self) -> bytes:
        return self.chip.read_bytes()

    @staticmethod
    def folders() -> List[Path]:
        return [p for k in FOLDERS for p in (BASE / k).glob("msgs_iic*")]

    def left(self) -> List[str]:
        """Whatever a run left under the roots: journals and temporaries."""
        return sorted(str(p) for f in self.folders() for p in f.rglob("*")
                      if not p.is_dir())

    def run(self, *args: str, inject: str = "", user: str = "",
            answers: Optional[str] = None, trace: str = "/dev/null",
            yes: bool = True) -> "subprocess.CompletedProcess[str]":
        tracer = ["strace", "-qq", "-o", trace, "-E", "LD_PRELOAD=" + FAKE,
                  "-E", f"FAKE_EEPROM_FILE={self.chip}"]
        if inject:
            tracer.append("--inject=" + inject)
        if user:
            tracer += ["-u", user]
        argv = tracer + [ON] + (["-y"] if yes else []) + list(args) + ["0"]
        # In a group of its own, so that a run that hangs goes with strace.
        with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              start_new_session=True) as p:
            try:
                out, err = p.communicate(answers or "", timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                out, err = p.communicate()
                err += "\n(hung: killed after 30 s)"
            return subprocess.CompletedProcess(argv, p.returncode, out, err)


def shown(path: str) -> str:
    """A path under the roots as the run sees it."""
    for name, folder in FOLDERS.items():
        if path.startswith(f"{BASE}/{name}/"):
            return folder + path[len(f"{BASE}/{name}"):]
    return path


def calls(trace: Path) -> List[Tuple[str, int]]:
    """Each system call of a trace, as its name and its count so far: what
    strace's --inject takes to stop at that very call."""
    seen: Counter[str] = Counter()
    points = []
    for line in trace.read_text().splitlines():
        m = re.match(r"([a-z_0-9]+)\(", line)
        if m:
            seen[m[1]] += 1
            points.append((m[1], seen[m[1]]))
    return points


def good_run_calls(rig: Rig, *args: str) -> List[Tuple[str, int]]:
    trace = BASE / "trace"
    done = rig.run(*args, trace=str(trace))
    assert done.returncode == 0, done.stderr
    return calls(trace)


def as_found(rig: Rig, chip: bytes = A) -> str:
    """What is wrong after a plain run: '' where nothing is."""
    done = rig.run()
    if done.returncode != 0:
        return f"status {done.returncode}: {done.stderr.strip()}"
    if rig.bytes() != chip:
        return "the chip is not as found"
    return f"left {rig.left()}" if rig.left() else ""


@pytest.fixture
def rig() -> Rig:
    r = Rig()
    r.reset()
    return r


def test_killed_at_every_call(rig: Rig) -> None:
    points = good_run_calls(rig)
    wrong = []
    for name, k in points:
        rig.reset()
        rig.run(inject=f"{name}:signal=KILL:when={k}")
        why = as_found(rig)
        if why:
            wrong.append(f"{name} #{k}: {why}")
    print(f"{len(points) - len(wrong)} of {len(points)} crash points: chip as found")
    assert not wrong


def left_by_a_kill(rig: Rig, before: Callable[[Rig], None],
                   between: Callable[[Rig], None]) -> Callable[[], None]:
    """The worst a kill leaves, the test's pattern on the chip and the
    journal, saved: what brings it back, each time afresh."""
    before(rig)
    rig.run(inject="wait4:signal=KILL:when=1")
    between(rig)
    assert rig.bytes()[0x10:0x18] == PATTERN and rig.left()
    saved = BASE / "saved"
    shutil.rmtree(saved, ignore_errors=True)
    for folder in rig.folders():
        shutil.copytree(folder, saved / folder.relative_to(BASE), symlinks=True)
    state = rig.bytes()

    def restore() -> None:
        rig.reset(state)
        for folder in saved.glob("*/*"):
            shutil.copytree(folder, BASE / folder.relative_to(saved), symlinks=True)
    restore()
    return restore


def test_recovery_killed_at_every_call(rig: Rig) -> None:
    restore = left_by_a_kill(rig, nothing, nothing)
    points = good_run_calls(rig)
    wrong = []
    for name, k in points:
        restore()
        rig.run(inject=f"{name}:signal=KILL:when={k}")
        why = as_found(rig)
        if why:
            wrong.append(f"{name} #{k}: {why}")
    print(f"{len(points) - len(wrong)} of {len(points)} crash points of a recovery "
          "run: chip as found")
    assert not wrong


@pytest.mark.parametrize("recovery", [False, True],
                         ids=["a good run", "a recovery run, its journal under /run"])
def test_failed_at_every_call(rig: Rig, recovery: bool) -> None:
    """An error at any call: status 0 or 1 says the chip is as found, and 2
    too where no journal was left; where it is not as found, a journal keeps
    its bytes for the next run, never passed over for an error."""
    restore: Callable[[], None] = rig.reset
    if recovery:
        restore = left_by_a_kill(rig, remount("ro"), remount("rw"))
    points = [p for p in good_run_calls(rig) if p[0] not in UNFAILING]
    as_found_statuses = (0, 1) if recovery else (0, 1, 2)
    wrong = []
    for name, k in points:
        restore()
        done = rig.run(inject=f"{name}:error=EIO:when={k}")
        status = done.returncode
        if rig.bytes() != A and not rig.left():
            wrong.append(f"{name} #{k}: status {status}, the bytes kept nowhere")
        elif status in as_found_statuses and rig.bytes() != A:
            wrong.append(f"{name} #{k}: status {status}, the chip not as found")
        else:
            why = as_found(rig)
            if why:
                wrong.append(f"{name} #{k}: then {why}")
    print(f"{len(points) - len(wrong)} of {len(points)} failed calls of "
          f"{'a recovery run' if recovery else 'a good run'}: chip as found")
    assert not wrong


Act = Callable[[Rig], None]


def remount(mode: str) -> Callable[[Rig], None]:
    def act(rig: Rig) -> None:
        subprocess.run(["mount", "-o", f"remount,bind,{mode}", "/var/lib"], check=True)
    return act


def chmod_root_folder(mode: int) -> Callable[[Rig], None]:
    return lambda rig: (BASE / "var" / "msgs_iic").chmod(mode)


def nothing(rig: Rig) -> None:
    pass


def made_0700(rig: Rig) -> None:
    (BASE / "var" / "msgs_iic").mkdir(mode=0o700)


def is_0711(rig: Rig) -> None:
    assert (BASE / "var" / "msgs_iic").stat().st_mode & 0o777 == 0o711, \
        "every user's run can see a journal there"


def swap_chips(rig: Rig) -> None:
    """Chip A off the bus, B on it (or back again)."""
    now = rig.bytes()
    rig.put(rig.other)
    rig.other = now


def earlier_version(rig: Rig) -> None:
    """The journal as 0.1.0 wrote it: no line for the chip."""
    journal = Path(rig.left()[0])
    text = journal.read_text().replace("journal 3", "journal 2")
    journal.write_text(re.sub(r"chip [^\n]*\n", "", text))


def by_hand(rig: Rig) -> None:
    """What the refusal says to do: the bytes back, the journal removed."""
    Path(rig.left()[0]).unlink()
    rig.put(A)


def torn(rig: Rig) -> None:
    chip = bytearray(rig.bytes())
    chip[0x10:0x18] = bytes([0xa0, 1, 0xff, 0xa3, 4, 0xff, 0xa6, 7])
    rig.put(bytes(chip))


PLACES = [
    # name, before the killed run, as whom, between, the next run's
    # arguments and answers, its status, the chip then, afterwards
    ("a journal under /run while /var/lib was read-only, writable again",
     remount("ro"), "", remount("rw"), [], None, 0, A, nothing),
    ("a user's journal in /tmp, then root's run: refused, never replayed",
     nothing, USER, nothing, [], None, 2, "pattern", nothing),
    ("root's journal, then a user's run: refused, never passed over",
     nothing, ":" + USER, nothing, [], None, 2, "pattern", nothing),
    ("root's folder made group-writable since: refused, never passed over",
     nothing, "", chmod_root_folder(0o770), [], None, 2, "pattern",
     chmod_root_folder(0o711)),
    ("a cut write, each byte the kept, the test's or erased: put back",
     nothing, "", torn, [], None, 0, A, nothing),
    ("--no-keep with a journal left: put back, the test not run",
     nothing, "", nothing, ["--no-keep"], None, 2, A, nothing),
    ("put back first, then no: the bytes back, nothing more",
     nothing, "", nothing, [], "y\nn\n", 2, A, nothing),
    ("--check with an earlier version's journal, which no run puts back",
     nothing, "", earlier_version, ["--check"], None, 2, "pattern", by_hand),
    ("--restore: put back, no test",
     nothing, "", nothing, ["--restore"], None, 0, A, nothing),
    ("root's folder as an earlier version made it (0700): others may look in",
     made_0700, "", nothing, [], None, 0, A, is_0711),
    ("another chip on the bus, the pattern at its 0x10: not written",
     nothing, "", swap_chips, [], None, 2, B, swap_chips),
]


@pytest.mark.parametrize("name,before,user,between,args,answers,status,chip,after",
                         PLACES, ids=[p[0] for p in PLACES])
def test_places_users_and_chips(rig: Rig, name: str, before: Act, user: str,
                                between: Act, args: List[str], answers: Optional[str],
                                status: int, chip: object, after: Act) -> None:
    killed, _, next_user = user.partition(":")   # who is killed, who runs next
    before(rig)
    rig.run(inject="wait4:signal=KILL:when=1", user=killed)
    assert rig.bytes()[0x10:0x18] == PATTERN and rig.left()
    between(rig)
    done = rig.run(*args, answers=answers, yes=answers is None, user=next_user)
    assert done.returncode == status, done.stderr
    assert rig.bytes() == (A[:0x10] + PATTERN + A[0x18:] if chip == "pattern" else chip)
    if status == 2 and chip != A:
        assert shown(rig.left()[0]) in done.stderr, "the refusal names the journal"
    after(rig)
    if killed:
        # As its owner, --restore puts the bytes back.
        assert rig.run("--restore", user=killed).returncode == 0
    assert as_found(rig) == ""
