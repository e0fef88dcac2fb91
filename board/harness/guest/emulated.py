# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""What QEMU emulates beside the board's machine, on its command line: the
EEPROM at 0x50 and the chip's bytes, the threading and the parked CPUs;
and the kernel's command line."""

from pathlib import Path

from ..boards import Board, Chip
from ..options import Options


def chip_image(options: Options) -> bytes:
    """The chip's bytes: the image file's (of the chip's size), or all 0xff
    as a part ships."""
    if options.image:
        return options.image.read_bytes()
    return b"\xff" * options.chip.size


def eeprom_device(bus: str, chip: Chip, size: int | None = None) -> str:
    """QEMU's EEPROM at 0x50 on the bus, with the part's word address."""
    return (f"at24c-eeprom,bus={bus},address=0x50,address-size={chip.word},"
            f"rom-size={size or chip.size}")


def loaded_over_bus(options: Options) -> bool:
    """Whether /init writes the chip's first bytes (a writable 24C02)."""
    return options.eeprom and not options.write_protect and options.chip.word == 1


def eeprom_devices(board: Board, options: Options, run: Path) -> list[str]:
    """QEMU's at24c-eeprom sets its pointer to (old pointer << 8 | word
    address) modulo rom-size, a 24C02's pointer only at rom-size 256. So a
    writable 24C02 has no backing file (whose size would be a whole 512-byte
    sector): /init loads its bytes over the bus. A write-protected one is
    never written, so it is 512 bytes backed by the image twice: whichever
    half a stale pointer bit selects, the bytes are the same. A two-byte
    part's pointer is sound at its own size, whole sectors: a copy of the
    image backs it."""
    if not options.eeprom:
        return []
    bus, chip = board.buses[options.eeprom_bus], options.chip
    if loaded_over_bus(options):
        (run / "root" / "etc" / "eeprom.img").write_bytes(chip_image(options))
        return ["-device", eeprom_device(bus, chip)]
    backing = run / "eeprom.img"
    copies = 2 if chip.word == 1 else 1
    backing.write_bytes(chip_image(options) * copies)
    protect = ",writable=off" if options.write_protect else ""
    return ["-drive", f"if=none,id=ee,file={backing},format=raw",
            "-device", f"{eeprom_device(bus, chip, copies * chip.size)},"
            f"drive=ee{protect}"]


def kernel_line(board: Board, *more: str) -> str:
    """The kernel's command line: the console, /init, and the record's
    options."""
    return " ".join([f"console={board.console}", "rdinit=/init", *more,
                     *board.boot_options])


def threading(board: Board) -> list[str]:
    return ["-accel", "tcg,thread=single"] if board.tcg == "single" else []


# A parked CPU's loop, in A32: wfi; b (back to the wfi).
PARKED = (0xE320F003, 0xEAFFFFFD)


def parking(board: Board) -> list[str]:
    """QEMU's generic loader writes the loop and points the parked CPUs'
    PC at it, after QEMU's own reset has set them to its boot code."""
    devices = [f"loader,addr={board.park_at + 4 * n:#x},data={word:#x},"
               "data-len=4" for n, word in enumerate(PARKED) if board.park]
    devices += [f"loader,addr={board.park_at:#x},cpu-num={cpu}"
                for cpu in board.park]
    return [arg for device in devices for arg in ("-device", device)]
