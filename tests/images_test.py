# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors

"""msgs_iic in the images embedded people build, with the pinned copies of
Buildroot and Yocto's poky (or a tree of one's own, MSGS_IIC_BUILDROOT or
MSGS_IIC_POKY): the Buildroot package builds with Debian's cross compiler,
not Buildroot's own, and no download at all, and the program it builds runs
on an emulated board; the Yocto recipe parses, plans and passes its licence
check, which stops short of compiling (that needs a toolchain Yocto builds
from sources that cannot be had offline)."""

import csv
import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
from collections.abc import Iterator
from pathlib import Path

import pytest

from harness.guest import cache

TOP = Path(__file__).resolve().parents[1]


def third_party() -> Path:
    """The pinned copies beside the project, or beside the repository this
    clone came from (CI's clean clone of main)."""
    origin = subprocess.run(["git", "-C", TOP, "config", "remote.origin.url"],
                            capture_output=True, text=True).stdout.strip()
    for root in (TOP, Path(origin) if origin.startswith("/") else None):
        if root is not None and (root.parent / "shared" / "third-party").is_dir():
            return root.parent / "shared" / "third-party"
    return TOP.parent / "shared" / "third-party"


THIRD_PARTY = third_party()
VERSION = re.findall(r"^project\(msgs_iic VERSION ([0-9.]+)",
                     (TOP / "CMakeLists.txt").read_text(), re.M)[0]
RECIPE = (TOP / "meta-msgs-iic" / "recipes-devtools" / "msgs-iic"
          / f"msgs-iic_{VERSION}.bb")
# The commit msgs_iic_on --version names, as CMake finds it: HEAD, and
# whether tracked files differ from it.
HEAD = subprocess.run(["git", "-C", TOP, "rev-parse", "--short=12", "HEAD"],
                      capture_output=True, text=True).stdout.strip()
MODIFIED = ", modified" if subprocess.run(
    ["git", "-C", TOP, "status", "--porcelain", "--untracked-files=no"],
    capture_output=True, text=True).stdout else ""
# Debian's armhf cross compiler as Buildroot's external toolchain, for a
# Cortex-A9 with glibc, as Debian 12 has them: gcc 12, headers of Linux 6.1,
# OpenMP, no RPC. Every download would go to a primary site that cannot
# answer, and nowhere else. No busybox or init: the package alone.
DEFCONFIG = """\
BR2_arm=y
BR2_cortex_a9=y
BR2_ARM_ENABLE_VFP=y
BR2_ARM_FPU_VFPV3D16=y
BR2_DL_DIR="{work}/dl"
BR2_PRIMARY_SITE="http://127.0.0.1:9"
BR2_PRIMARY_SITE_ONLY=y
BR2_PACKAGE_OVERRIDE_FILE="{work}/local.mk"
BR2_TOOLCHAIN_EXTERNAL=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM=y
BR2_TOOLCHAIN_EXTERNAL_PREINSTALLED=y
BR2_TOOLCHAIN_EXTERNAL_PATH="{work}/toolchain"
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_PREFIX="arm-linux-gnueabihf"
BR2_TOOLCHAIN_EXTERNAL_GCC_12=y
BR2_TOOLCHAIN_EXTERNAL_HEADERS_6_1=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_GLIBC=y
BR2_TOOLCHAIN_EXTERNAL_CXX=y
BR2_TOOLCHAIN_EXTERNAL_OPENMP=y
# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set
BR2_INIT_NONE=y
BR2_SYSTEM_BIN_SH_NONE=y
# BR2_PACKAGE_BUSYBOX is not set
# BR2_TARGET_ROOTFS_TAR is not set
BR2_PACKAGE_MSGS_IIC=y
"""
# Debian's pkgconf and patchelf stand in for Buildroot's host packages,
# which would be downloaded; their licence is Debian's copyright file.
STAND_IN = """\
HOST_{NAME}_OVERRIDE_SRCDIR = {work}/debian-{name}
HOST_{NAME}_LICENSE_FILES = copyright
define HOST_{NAME}_CONFIGURE_CMDS
    true
endef
define HOST_{NAME}_BUILD_CMDS
    true
endef
define HOST_{NAME}_INSTALL_CMDS
    mkdir -p $(HOST_DIR)/bin && ln -sf /usr/bin/{name} $(HOST_DIR)/bin/{name}
endef
"""
# Buildroot wants tar 1.35; Debian 12's 1.34 does here.
TAR = ("TAR=tar", "BR2_TAR_HOST_DEPENDENCY=")
WRAPPER = """\
#!/bin/sh
# Debian's {name}, in a sysroot of the shape that Buildroot wants.
for arg; do
    case $arg in
    -v) [ $# -eq 1 ] && {{ {real} -v 2>&1 | sed 's| --with-sysroot=/ | --with-sysroot={sysroot} |' >&2; exit 0; }} ;;
    -print-file-name=*)
        for dir in {sysroot}/lib {sysroot}/usr/lib; do
            [ -e "$dir/${{arg#*=}}" ] && {{ echo "$dir/${{arg#*=}}"; exit 0; }}
        done ;;
    esac
done
exec {real} --sysroot={sysroot} "$@"
"""  # noqa: E501  (a shell script's own lines)


def tree(variable: str, pinned: str, into: Path) -> Path:
    """The user's own tree where the variable names one, else the pinned
    copy unpacked; skipped where there is neither."""
    given = os.environ.get(variable)
    source = Path(given) if given else THIRD_PARTY / pinned
    if source.is_dir():
        return source
    if not source.is_file():
        pytest.skip(f"no {pinned} in {THIRD_PARTY}, and no {variable}")
    with tarfile.open(source) as archive:
        top = archive.getnames()[0].split("/")[0]
        archive.extractall(into)   # a pinned copy, or the user's own
    return into / top


def debian_toolchain(into: Path) -> Path:
    """Debian's armhf cross compiler as an external toolchain that Buildroot
    takes: a copy of its sysroot with the usual shape (usr/include, lib),
    its linker scripts pointing inside it, and wrappers for the compilers
    that answer -v and -print-file-name from it."""
    sysroot = into / "sysroot"
    shutil.copytree("/usr/arm-linux-gnueabihf/include", sysroot / "usr" / "include",
                    symlinks=True)
    shutil.copytree("/usr/arm-linux-gnueabihf/lib", sysroot / "lib", symlinks=True)
    (sysroot / "usr" / "lib").symlink_to("../lib")
    for script in sysroot.glob("lib/*.so"):
        if not script.is_symlink() and b"GNU ld script" in script.read_bytes()[:64]:
            script.write_text(script.read_text().replace(
                "/usr/arm-linux-gnueabihf/lib/", "/lib/"))
    (into / "bin").mkdir()
    for tool in Path("/usr/bin").glob("arm-linux-gnueabihf-*"):
        wrapped = into / "bin" / tool.name
        if re.search(r"-(gcc|g\+\+|cpp|c\+\+)$", tool.name):
            wrapped.write_text(WRAPPER.format(name=tool.name, real=tool,
                                              sysroot=sysroot))
            wrapped.chmod(0o755)
        elif not re.search(r"-(gcc|g\+\+|cpp)-\d+$", tool.name):
            wrapped.symlink_to(tool)
    return into


@pytest.fixture(scope="module")
def buildroot(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Path, Path]]:
    """Buildroot's tree and a work folder: the toolchain, the download
    folder, the stand-ins, the configuration."""
    work = tmp_path_factory.mktemp("buildroot")
    source = tree("MSGS_IIC_BUILDROOT", "buildroot-2026.02.3.tar.gz", work)
    debian_toolchain(work / "toolchain")
    (work / "dl").mkdir()
    for name in ("pkgconf", "patchelf"):
        (work / f"debian-{name}").mkdir()
        shutil.copy(f"/usr/share/doc/{name}/copyright", work / f"debian-{name}")
    (work / "defconfig").write_text(DEFCONFIG.format(work=work))
    subprocess.run(["make", "-C", source, f"O={work / 'out'}",
                    f"BR2_EXTERNAL={TOP / 'buildroot'}",
                    f"BR2_DEFCONFIG={work / 'defconfig'}", "defconfig"],
                   check=True, capture_output=True)
    yield source, work


def make(source: Path, work: Path, *targets: str,
         external: Path = TOP / "buildroot") -> str:
    """make in Buildroot's tree, its output in the work folder's log; the
    package from this checkout's external tree, or another."""
    (work / "local.mk").write_text("".join(
        STAND_IN.format(NAME=name.upper(), name=name, work=work)
        for name in ("pkgconf", "patchelf")))
    done = subprocess.run(["make", "-C", source, f"O={work}/out",
                           f"BR2_EXTERNAL={external}", *TAR, *targets],
                          capture_output=True, text=True)
    with (work / "make.log").open("a") as log:
        log.write(done.stdout + done.stderr)
    assert done.returncode == 0, (done.stdout + done.stderr)[-3000:]
    return done.stdout + done.stderr


def elf(path: Path) -> tuple[int, int]:
    """An ELF file's class (1: 32-bit) and machine (40: ARM)."""
    head = path.read_bytes()[:20]
    assert head[:4] == b"\x7fELF", f"{path} is no ELF file"
    return head[4], int.from_bytes(head[18:20], "little")


def test_buildroot_with_debians_compiler(buildroot: tuple[Path, Path],
                                         tmp_path: Path) -> None:
    """The package under Buildroot, with Debian's cross compiler and no
    download at all: the checkout it sits in (its local site method)
    builds an ARM program and installs the rest where Buildroot keeps it,
    legal-info lists the MIT licence, and the tree passes check-package;
    the program, dynamic as glibc builds are, gives the good run on an
    emulated vexpress with the libraries of Buildroot's target folder, and
    its msgs_iic_on is this checkout's: its version names the commit, its
    options are today's."""
    source, work = buildroot
    out = work / "out"
    log = make(source, work, "msgs-iic")
    assert "wget" not in log and "Connecting to" not in log, "a download was tried"
    assert elf(out / "target" / "usr" / "bin" / "msgs_iic") == (1, 40)
    assert elf(out / "target" / "usr" / "bin" / "msgs_iic_on") == (1, 40)
    (staging,) = (out / "host").glob("*/sysroot")   # out/staging, in a full build
    for kept in ("usr/include/msgs_iic.h", "usr/lib/libmsgs_iic.a",
                 "usr/lib/pkgconfig/msgs_iic.pc",
                 "usr/lib/cmake/msgs_iic/msgs_iicConfig.cmake",
                 "usr/share/man/man1/msgs_iic.1.gz",
                 "usr/share/man/man1/msgs_iic_on.1.gz",
                 "usr/share/man/man3/eeprom_write.3.gz"):
        assert (staging / kept).exists(), f"staging has no {kept}"

    make(source, work, "legal-info")
    manifest = list(csv.DictReader((out / "legal-info" / "manifest.csv").open()))
    (ours,) = [row for row in manifest if row["PACKAGE"] == "msgs-iic"]
    assert (ours["LICENSE"], ours["LICENSE FILES"]) == ("MIT", "LICENSE")
    (licence,) = (out / "legal-info" / "licenses").glob("msgs-iic-*/LICENSE")
    assert licence.read_text() == (TOP / "LICENSE").read_text()

    checked = subprocess.run(
        ["/usr/bin/python3", source / "utils" / "check-package", "-b",
         *sorted(str(path) for path in (TOP / "buildroot").rglob("*")
                 if path.is_file())],
        capture_output=True, text=True)
    said = (checked.stdout + checked.stderr).splitlines()
    assert (checked.returncode, said[-1:]) == (0, ["0 warnings generated"]), said

    # msgs_iic_on from the image, as board/run runs the image's msgs_iic.
    on = ("/opt/root/lib/ld-linux-armhf.so.3 --library-path "
          "/opt/root/lib:/opt/root/usr/lib /opt/root/usr/bin/msgs_iic_on")
    run = subprocess.run([TOP / "board" / "run", "--program-root",
                          out / "target", "--report", tmp_path / "report",
                          "--after", f"{on} --version", "--after", f"{on} --help"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "hello,this is I2C_RDWR i2c test \n" + "".join(
        f"rd_buf is :{n}\n" for n in range(8))
    after = (tmp_path / "report" / "after").read_text()
    assert f"msgs_iic_on {VERSION} (commit {HEAD}{MODIFIED})\n" in after, after
    assert re.search(r"^usage: msgs_iic_on .*\[--chip PART\]", after, re.M), after


@pytest.mark.skipif(not HEAD, reason="this tree is no git checkout")
def test_buildroot_release(buildroot: tuple[Path, Path]) -> None:
    """The day the package leaves the repository, as doc/packaging.md says:
    the release tarball of the last commit (scripts/release) in the download
    folder and its line in the .hash file; Buildroot checks it, downloads
    nothing and builds it, and the program's version names the commit that
    git archive wrote into it; a tarball that lost its last byte is
    refused."""
    source, work = buildroot
    made = subprocess.run([TOP / "scripts" / "release", VERSION, "HEAD",
                           work / "dl" / "msgs-iic"], capture_output=True,
                          text=True, check=True).stdout.splitlines()
    external = work / "release-external"
    shutil.copytree(TOP / "buildroot", external)
    package = external / "package" / "msgs-iic"
    recipe = (package / "msgs-iic.mk").read_text()
    local = re.search(r"^MSGS_IIC_SITE = .*?\n(?=MSGS_IIC_LICENSE )", recipe,
                      re.M | re.S)
    assert local, "msgs-iic.mk names its site in the lines doc/packaging.md says"
    (package / "msgs-iic.mk").write_text(recipe.replace(local[0], (
        "MSGS_IIC_SOURCE = msgs_iic-$(MSGS_IIC_VERSION).tar.gz\n"
        "MSGS_IIC_SITE = https://releases.invalid/msgs_iic\n")))
    with (package / "msgs-iic.hash").open("a") as hashes:
        hashes.write(made[1] + "\n")
    subprocess.run(["make", "-C", source, f"O={work}/out", f"BR2_EXTERNAL={external}",
                    "msgs-iic-dirclean"], check=True, capture_output=True)
    log = make(source, work, "msgs-iic", external=external)
    assert re.search(rf"msgs_iic-{VERSION}\.tar\.gz: OK \(sha256: ", log)
    assert "wget" not in log, "a download was tried"
    program = work / "out" / "target" / "usr" / "bin" / "msgs_iic_on"
    assert elf(program) == (1, 40)
    assert f"{VERSION} (commit {HEAD})".encode() in program.read_bytes()

    tarball = Path(made[0])
    tarball.write_bytes(tarball.read_bytes()[:-1])
    subprocess.run(["make", "-C", source, f"O={work}/out", f"BR2_EXTERNAL={external}",
                    "msgs-iic-dirclean"], check=True, capture_output=True)
    refused = subprocess.run(["make", "-C", source, f"O={work}/out",
                              f"BR2_EXTERNAL={external}", *TAR, "msgs-iic"],
                             capture_output=True, text=True)
    assert refused.returncode != 0
    assert f"msgs_iic-{VERSION}.tar.gz has wrong sha256 hash" in refused.stderr


def as_builder(work: Path) -> list[str]:
    """bitbake will not run as root: the build as nobody, where the tests
    run as root, with the en_US.UTF-8 locale that bitbake wants from a
    locale folder of the build's own."""
    environment = {"HOME": str(work / "home"), "PATH": "/usr/bin:/bin",
                   "LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8",
                   "LOCPATH": str(work / "locale"),
                   "BB_ENV_PASSTHROUGH_ADDITIONS": "LOCPATH"}
    command = ["env", "-i", *(f"{key}={value}" for key, value in environment.items())]
    return (["runuser", "-u", "nobody", "--", *command] if os.geteuid() == 0
            else command)


@pytest.fixture(scope="module")
def poky() -> Iterator[tuple[Path, Path]]:
    """poky, its build folder with the network off, and a copy of this
    checkout as it is (what git tracks and what it does not ignore), whose
    layer is added: the recipe builds the tree it sits in."""
    # A folder of the builder's own, where it can reach: pytest's are root's.
    work = Path(tempfile.mkdtemp(prefix="msgs_iic-yocto-"))
    source = tree("MSGS_IIC_POKY", "poky-yocto-5.0.15.tar.gz", work)
    (work / "home").mkdir()
    (work / "locale").mkdir()
    subprocess.run(["localedef", "-i", "en_US", "-f", "UTF-8",
                    work / "locale" / "en_US.UTF-8"], check=True)
    files = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], capture_output=True, text=True,
                           check=True).stdout.split("\0")
    for name in files:
        if name and (TOP / name).is_file():
            (work / "msgs_iic" / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(TOP / name, work / "msgs_iic" / name)
    (work / "build").mkdir()
    if os.geteuid() == 0:
        subprocess.run(["chown", "-R", "nobody:nogroup", work], check=True)
    try:
        yield work, source
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bitbake(poky: tuple[Path, Path], *args: str,
            config: str = "") -> "subprocess.CompletedProcess[str]":
    """bitbake in the build folder, the layer added and the network off,
    and the configuration's lines."""
    work, source = poky
    local = "\n".join([
        'MACHINE = "qemuarm"', 'BB_NO_NETWORK = "1"',
        'INHERIT:remove = "uninative"', config])
    script = (f". {source}/oe-init-build-env {work}/build >/dev/null && "
              "{ grep -q meta-msgs-iic conf/bblayers.conf || bitbake-layers "
              f"add-layer {work}/msgs_iic/meta-msgs-iic >/dev/null; }} && "
              f"printf '%s\\n' '{local}' >conf/auto.conf && bitbake {' '.join(args)}")
    return subprocess.run([*as_builder(work), "bash", "-c", script],
                          capture_output=True, text=True)


def test_yocto_recipe(poky: tuple[Path, Path]) -> None:
    """The recipe with poky: every recipe parses with it (bitbake -p), the
    build of msgs-iic for a 32-bit ARM machine plans (bitbake -n), and the
    recipe, its source the tree its layer sits in, at the project's
    version, passes its licence check (do_populate_lic); a wrong
    LIC_FILES_CHKSUM fails it."""
    parsed = bitbake(poky, "-p")
    assert parsed.returncode == 0, parsed.stdout[-2000:] + parsed.stderr
    assert re.search(r"Parsing of \d+ \.bb files complete .* 0 errors", parsed.stdout)

    planned = bitbake(poky, "-n", "msgs-iic")
    assert planned.returncode == 0, planned.stdout[-2000:] + planned.stderr
    assert f"msgs-iic_{VERSION}.bb:do_build" in planned.stdout

    recipe = poky[0] / "msgs_iic" / RECIPE.relative_to(TOP)
    checked = bitbake(poky, "-b", str(recipe), "-c", "populate_lic")
    assert checked.returncode == 0, checked.stdout[-2000:] + checked.stderr
    (licence,) = (poky[0] / "build" / "tmp" / "deploy" / "licenses").glob(
        "**/msgs-iic/LICENSE")
    assert licence.read_text() == (TOP / "LICENSE").read_text()
    packages = bitbake(poky, "-e", "-b", str(recipe))
    found = dict(re.findall(r'^(PACKAGES|FILES:msgs-iic[-a-z]*|S|PV)="(.*)"$',
                            packages.stdout, re.M))
    assert (found["S"], found["PV"]) == (str(poky[0] / "msgs_iic"), VERSION)
    assert {"msgs-iic", "msgs-iic-dev", "msgs-iic-staticdev",
            "msgs-iic-doc"} <= set(found["PACKAGES"].split())

    wrong = bitbake(poky, "-b", str(recipe), "-c", "populate_lic", config=(
        'LIC_FILES_CHKSUM:pn-msgs-iic = "file://LICENSE;md5='
        '00000000000000000000000000000000"'))
    assert wrong.returncode != 0
    assert "The LIC_FILES_CHKSUM does not match for file://LICENSE" in (
        wrong.stdout + wrong.stderr)


def test_one_version() -> None:
    """The Buildroot package, the Yocto recipe and the changelog at the
    project's version: a version names one build."""
    recipe = (TOP / "buildroot" / "package" / "msgs-iic" / "msgs-iic.mk").read_text()
    assert re.findall(r"^MSGS_IIC_VERSION = (\S+)$", recipe, re.M) == [VERSION]
    assert [path.name for path in RECIPE.parent.glob("*.bb")] == [RECIPE.name]
    assert (TOP / "doc" / "changelog").read_text().startswith(f"msgs-iic ({VERSION}) ")


# The smallest kernel that boots vexpress for the test, from Debian's
# linux-source-6.1: allnoconfig and what the board (its timers, clocks and
# UART), the bus (i2c-versatile, i2c-dev, at24), the run's disk (virtio-blk)
# and the guest's programs need, every driver built in and no modules at all.
# Debian's armhf busybox sleeps through the 32-bit time system calls: without
# them its sleep returns at once.
VEXPRESS_KERNEL = """\
CONFIG_MMU=y
CONFIG_ARCH_MULTIPLATFORM=y
CONFIG_ARCH_MULTI_V7=y
CONFIG_ARCH_VEXPRESS=y
CONFIG_SMP=y
CONFIG_AEABI=y
CONFIG_VFP=y
CONFIG_VFPv3=y
CONFIG_NEON=y
CONFIG_KERNEL_XZ=y
CONFIG_HIGH_RES_TIMERS=y
CONFIG_NO_HZ_IDLE=y
CONFIG_HZ_250=y
CONFIG_BLK_DEV_INITRD=y
CONFIG_RD_GZIP=y
CONFIG_BINFMT_ELF=y
CONFIG_BINFMT_SCRIPT=y
CONFIG_MULTIUSER=y
CONFIG_POSIX_TIMERS=y
CONFIG_COMPAT_32BIT_TIME=y
CONFIG_PRINTK=y
CONFIG_BUG=y
CONFIG_FUTEX=y
CONFIG_EPOLL=y
CONFIG_SIGNALFD=y
CONFIG_TIMERFD=y
CONFIG_EVENTFD=y
CONFIG_SHMEM=y
CONFIG_PROC_FS=y
CONFIG_SYSFS=y
CONFIG_TMPFS=y
CONFIG_DEVTMPFS=y
CONFIG_TTY=y
CONFIG_UNIX98_PTYS=y
CONFIG_SERIAL_AMBA_PL011=y
CONFIG_SERIAL_AMBA_PL011_CONSOLE=y
CONFIG_MFD_VEXPRESS_SYSREG=y
CONFIG_VEXPRESS_CONFIG=y
CONFIG_CLK_VEXPRESS_OSC=y
CONFIG_CLK_SP810=y
CONFIG_ARM_TIMER_SP804=y
CONFIG_I2C=y
CONFIG_I2C_CHARDEV=y
CONFIG_I2C_VERSATILE=y
CONFIG_EEPROM_AT24=y
CONFIG_BLOCK=y
CONFIG_BLK_DEV=y
CONFIG_VIRTIO_MENU=y
CONFIG_VIRTIO_MMIO=y
CONFIG_VIRTIO_BLK=y
CONFIG_POWER_RESET=y
CONFIG_POWER_RESET_VEXPRESS=y
"""
LINUX_SOURCE = Path("/usr/src/linux-source-6.1.tar.xz")


@pytest.fixture(scope="module")
def built_kernel() -> Path:
    """The vexpress kernel above, built once and kept in the machine's cache
    of board/run under a digest of the source's version and the
    configuration, as the pinned Buildroot tree is kept beside the project."""
    if not LINUX_SOURCE.exists():
        pytest.skip(f"no {LINUX_SOURCE} (Debian's linux-source-6.1)")
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}",
                              "linux-source-6.1"], capture_output=True,
                             text=True).stdout
    key = hashlib.sha256(f"{version}\n{VEXPRESS_KERNEL}".encode()).hexdigest()
    kept = cache.root() / "built" / f"linux-vexpress.{key[:12]}"
    if (kept / "zImage").exists():
        return kept
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        with tarfile.open(LINUX_SOURCE) as archive:
            archive.extractall(work)   # Debian's own source package
        source = work / "linux-source-6.1"
        (work / "fragment").write_text(VEXPRESS_KERNEL)
        make = ["make", "-C", str(source), f"O={work / 'out'}", "ARCH=arm",
                "CROSS_COMPILE=arm-linux-gnueabihf-"]
        subprocess.run([*make, "allnoconfig", f"KCONFIG_ALLCONFIG={work / 'fragment'}"],
                       check=True, capture_output=True)
        config = (work / "out" / ".config").read_text()
        assert [line for line in VEXPRESS_KERNEL.splitlines()
                if f"\n{line}\n" not in config] == [], "options Kconfig turned down"
        done = subprocess.run([*make, f"-j{os.cpu_count() or 1}", "zImage",
                               "vexpress-v2p-ca9.dtb"], capture_output=True, text=True)
        assert done.returncode == 0, (done.stdout + done.stderr)[-3000:]
        new = kept.with_name(f"{kept.name}.new")
        shutil.rmtree(new, ignore_errors=True)
        new.mkdir(parents=True)
        shutil.copy(work / "out" / "arch" / "arm" / "boot" / "zImage", new)
        shutil.copy(work / "out" / "arch" / "arm" / "boot" / "dts" /
                    "vexpress-v2p-ca9.dtb", new)
        new.rename(kept)
    return kept


def test_own_kernel_drivers_built_in(built_kernel: Path, tmp_path: Path) -> None:
    """A kernel built as embedded people build theirs, the I2C drivers built
    in and no modules: board/run --kernel FILE --dtb FILE gives the verdict,
    report and results that Debian's 6.1 gives, its own release named."""
    runs = {}
    given: dict[str, list[str]] = {"debian": [], "own": [
        "--kernel", str(built_kernel / "zImage"),
        "--dtb", str(built_kernel / "vexpress-v2p-ca9.dtb")]}
    for name, own in given.items():
        done = subprocess.run([TOP / "board" / "run", *own, "--report",
                               tmp_path / name, "--results",
                               tmp_path / f"{name}.json"],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        runs[name] = done
    assert runs["own"].stdout == runs["debian"].stdout
    for kept in ("output", "stderr", "status", "trace", "eeprom"):
        assert (tmp_path / "own" / kept).read_bytes() == \
            (tmp_path / "debian" / kept).read_bytes(), kept
    assert 200 <= int((tmp_path / "own" / "centiseconds").read_text()) <= 260, \
        "two one-second pauses on the board's clock"
    rows = [json.loads((tmp_path / f"{name}.json").read_text())["rows"][0]
            for name in ("debian", "own")]
    assert [row["cases"] for row in rows[1:]] == [rows[0]["cases"]]
    assert rows[1]["kernel"].startswith("6.1.") and \
        rows[1]["kernel_source"].startswith("zImage sha256:")
