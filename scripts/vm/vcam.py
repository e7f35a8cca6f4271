"""The virtual camera: a QEMU machine running the Debian kernel with a
simulated NAND chip (nandsim) partitioned like the camera, booted from an
initramfs that holds busybox, the production `update` and the camera's other
programs or their stand-ins.

Two machines: "x86-64" (the host's build on Debian's amd64 kernel) and "arm"
(the camera's own static armhf `update` on Debian's armmp kernel, QEMU's virt
board). The machine is chosen with --machine or VM_MACHINE; everything else,
scenarios included, is the same on both.

Host side only (Python 3 standard library). It builds the initramfs, boots
scenarios, and reads back what a scenario left: the tool's output, exit
statuses, the result log and raw dumps of the MTD partitions, which the guest
reads through the kernel's own /dev/mtdN devices.

A scenario is a shell script run by the guest's /init (scripts/vm/guest/init)
with the helpers of scripts/vm/guest/camera-lib.sh, plus the files it needs
(packages, flash seeds, steering files). Scenario archives are appended to the
base initramfs, which the kernel unpacks one after the other.
"""

from __future__ import annotations

import base64
import gzip
import io
import os
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import time
import zlib
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
CACHE = os.environ.get("VM_CACHE", os.path.join(REPO, "out", "vm"))
BUILD = os.environ.get("VM_BUILD", os.path.join(REPO, "build-vm"))
# The camera's own build (scripts/build-camera.sh), relative to the project.
CAMERA_BUILD = os.path.join(REPO, os.environ.get("CAMERA_BUILD_DIR", "build-armhf-camera"))
GUEST = os.path.join(HERE, "guest")

# The simulated chip: 256 MiB, 2048-byte pages, 64 OOB bytes, 128 KiB blocks.
NAND_ID = "0x20,0xaa,0x00,0x15"
PAGE = 2048
OOB = 64
BLOCK = 128 * 1024

# The camera's partitions in /proc/mtd order with their sizes in erase
# blocks. env1 and env2 must be mtd1 and mtd2; the tool erases 0x80000 bytes
# (4 blocks) at their start, so they get 8. The rest of the chip becomes one
# more kernel partition that the camera's table does not list.
PARTITIONS = [
    ("uboot", 4), ("env1", 8), ("env2", 8), ("ker1", 16), ("ker2", 16),
    ("fs1", 24), ("fs2", 24), ("cfg", 4), ("oem", 4), ("rsd", 4), ("ai", 16),
]
NAMES = [name for name, _ in PARTITIONS]
SERVICES = ["lpr", "lpr_tw", "lpr_can", "lpr_chn", "face", "avserver"]
AI_UBI_DEVICE = 1  # the AI partition is attached as UBI device 1, as on the camera

# Busybox applets linked into the guest. Flash, MTD and UBI tools are not
# among them: the camera's own programs (ours) stand in their place.
APPLETS = """
[ [[ ash awk base64 basename cat chmod chown cmp cp cut date dd df dirname
dmesg echo env expr false find grep gunzip gzip head hexdump id insmod kill
killall ln ls lsmod md5sum mkdir mknod mount mv od pidof poweroff printf ps
pwd readlink realpath rm rmdir sed seq setsid sha256sum sleep sort stat
stty sync tail tar tee test timeout touch tr true umount uname usleep wc xxd
cttyhack less more vi clear
""".split()


@dataclass(frozen=True)
class Machine:
    """What differs between the virtual cameras."""
    name: str
    cache: str                   # kernel, userland, base initramfs, runs
    qemu: tuple[str, ...]        # emulator and board
    console: str                 # the kernel's console device
    results_port: str            # guest device the results go out on
    flash_modules: tuple[str, ...]   # loaded before nandsim, in order (paths under kernel/)
    port_modules: tuple[str, ...]    # loaded first, for the results port
    programs: dict[str, str]     # update, flash_erase, ubidetach, vm-* stand-ins -> host path

    @property
    def modules(self) -> tuple[str, ...]:
        return self.port_modules + self.flash_modules + (
            "drivers/mtd/nand/raw/nandsim.ko", "drivers/mtd/ubi/ubi.ko")


MACHINES = {
    "x86-64": Machine(
        name="x86-64", cache=CACHE,
        qemu=("qemu-system-x86_64", "-machine", "pc"),
        console="ttyS0", results_port="/dev/ttyS1",
        flash_modules=("drivers/mtd/mtd.ko", "lib/bch.ko", "drivers/mtd/nand/nandcore.ko",
                       "drivers/mtd/nand/raw/nand.ko"),
        port_modules=(),
        programs={"update": os.path.join(BUILD, "update"),
                  "flash_erase": os.path.join(BUILD, "flash_erase"),
                  "ubidetach": os.path.join(BUILD, "ubidetach"),
                  "vm-service": os.path.join(BUILD, "vm-service"),
                  "vm-killat": os.path.join(BUILD, "vm-killat"),
                  "vm-bootbank": os.path.join(BUILD, "vm-bootbank")}),
    # MTD, raw NAND and BCH are built into the armmp kernel. The virt board
    # has one UART, so the results go out on a virtio serial port.
    "arm": Machine(
        name="arm", cache=os.path.join(CACHE, "arm"),
        qemu=("qemu-system-arm", "-machine", "virt", "-cpu", "cortex-a15"),
        console="ttyAMA0", results_port="/dev/vport0p1",
        flash_modules=(),
        port_modules=("drivers/virtio/virtio_mmio.ko", "drivers/char/virtio_console.ko"),
        programs={"update": os.path.join(CAMERA_BUILD, "root", "sbin", "update"),
                  "flash_erase": os.path.join(CAMERA_BUILD, "flash_erase"),
                  "ubidetach": os.path.join(CAMERA_BUILD, "ubidetach"),
                  "vm-service": os.path.join(CACHE, "arm", "vm-service"),
                  "vm-killat": os.path.join(CACHE, "arm", "vm-killat"),
                  "vm-bootbank": os.path.join(CACHE, "arm", "vm-bootbank")}),
}
MACHINE = MACHINES["x86-64"]


def use_machine(name: str) -> Machine:
    """Makes NAME ("x86-64" or "arm") the machine that scenarios boot on."""
    global MACHINE
    if name not in MACHINES:
        raise SystemExit(f"vm: no machine {name!r} (machines: {', '.join(MACHINES)})")
    MACHINE = MACHINES[name]
    return MACHINE


use_machine(os.environ.get("VM_MACHINE", "x86-64"))


def boot_args() -> str:
    return f"console={MACHINE.console},115200 panic=-1"


def partition_index(name: str) -> int:
    return NAMES.index(name)


def partition_offset_blocks(name: str) -> int:
    return sum(blocks for _, blocks in PARTITIONS[: partition_index(name)])


def partition_size(name: str) -> int:
    return PARTITIONS[partition_index(name)][1] * BLOCK


def mtd(name: str) -> str:
    return f"mtd{partition_index(name)}"


def mtd_table() -> str:
    """The camera's /proc/mtd, in the kernel's format."""
    lines = ["dev:    size   erasesize  name"]
    for i, (name, blocks) in enumerate(PARTITIONS):
        lines.append(f'mtd{i}: {blocks * BLOCK:08x} {BLOCK:08x} "{name}"')
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# U-Boot environment, written and read independently of the tool's own code.

ENV_SIZE = 0x40000
ENV_ERASE_UNIT = 0x80000


def env_image(variables: list[tuple[str, str]], flag: int) -> bytes:
    """One redundant environment copy: CRC-32 of the data area, flag byte,
    data area of NUL-ended name=value entries, an empty entry, zero fill."""
    data = b"".join(f"{k}={v}".encode() + b"\0" for k, v in variables) + b"\0"
    data = data.ljust(ENV_SIZE - 5, b"\0")
    return struct.pack("<I", zlib.crc32(data)) + bytes([flag]) + data


@dataclass
class EnvCopy:
    crc_ok: bool
    flag: int
    variables: list[tuple[str, str]]

    def get(self, name: str):
        for k, v in self.variables:
            if k == name:
                return v
        return None

    def as_dict(self) -> dict[str, str]:
        return dict(self.variables)


def env_parse(raw: bytes) -> EnvCopy:
    crc, flag = struct.unpack_from("<IB", raw, 0)
    data = raw[5:ENV_SIZE]
    variables = []
    pos = 0
    while pos < len(data) and data[pos] != 0:
        end = data.find(b"\0", pos)
        if end < 0:
            break  # not terminated (an erased copy): no more variables
        entry = data[pos:end].decode("latin-1")
        name, _, value = entry.partition("=")
        variables.append((name, value))
        pos = end + 1
    return EnvCopy(zlib.crc32(data) == crc, flag, variables)


def part_record(name: str, ver: int, size: int, date: int) -> str:
    return f"name:{name}\tver:0x{ver:08x}\tsize:{size}\tdate:0x{date:08x} "


def version_word(a: int, b: int, c: int, d: int) -> int:
    return a << 24 | b << 16 | c << 8 | d


def date_word(year: int, month: int, day: int) -> int:
    return year << 16 | month << 8 | day


# The camera as it leaves the factory: an AI camera of variant 1 (product code
# AI flag '4' at position 19, letters "1C" at 26-27) running bank 1, with
# records of its bootloader, running bank and AI partition.
DEFAULT_CODE = "XQR41J7302TB200F0330P00070000000"


def product_code(ai_flag: str = "0", letters: str = "00", tail: str = "0000") -> str:
    """A 32-character product code: AI flag digit at 19, AI letters at 26-27."""
    code = list(DEFAULT_CODE)
    code[19] = ai_flag
    code[26:28] = letters
    code[28:32] = tail
    return "".join(code)


AI_CAMERA_CODE = product_code("4", "1C", "0007")
BOOTARGS_BANK1 = ("mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 ip=dhcp root=ubi0:rootfs rw "
                  "rootfstype=ubifs init=/linuxrc")
BOOTCMD_BANK1 = "nand read 0x82000000 ker1 0x600000; bootm 0x82000000"
INSTALLED_FW = version_word(45, 7, 0, 78)
INSTALLED_DATE = date_word(2021, 8, 16)
UBOOT_VERSION = version_word(2, 1, 0, 3)


def factory_env() -> list[tuple[str, str]]:
    return [
        ("bootcmd", BOOTCMD_BANK1),
        ("bootdelay", "1"),
        ("baudrate", "115200"),
        ("bootargs", BOOTARGS_BANK1),
        ("ethaddr", "00:11:22:33:44:55"),
        ("sn", "CAM-0001"),
        ("chipinfo", AI_CAMERA_CODE),
        ("uboot", part_record("uboot", UBOOT_VERSION, 2 * BLOCK, date_word(2021, 3, 1))),
        ("ker1", part_record("ker1", INSTALLED_FW, 4 * BLOCK, INSTALLED_DATE)),
        ("fs1", part_record("fs1", INSTALLED_FW, 8 * BLOCK, INSTALLED_DATE)),
        ("ai", part_record("ai", version_word(1, 0, 0, 0), 2 * BLOCK, INSTALLED_DATE)),
    ]


# ---------------------------------------------------------------------------
# Flash contents.

def pattern(tag: str, size: int) -> bytes:
    """Component bytes that tell every page apart and compress well: each
    page repeats its tag and page number."""
    out = bytearray()
    page = 0
    while len(out) < size:
        unit = f"{tag} page {page:05d} ".encode()
        out += (unit * (PAGE // len(unit) + 1))[:PAGE]
        page += 1
    return bytes(out[:size])


def flash_layout(data: bytes, partition: str, bad_blocks: list[int]) -> bytes:
    """What a partition holds after the camera's writer put data on it: pages
    from the start, bad blocks skipped, everything else erased (bad blocks
    were never written)."""
    size = partition_size(partition)
    out = bytearray(b"\xff" * size)
    pos = 0
    block = 0
    while pos < len(data):
        if block in bad_blocks:
            block += 1
            continue
        chunk = data[pos:pos + BLOCK]
        out[block * BLOCK:block * BLOCK + len(chunk)] = chunk
        pos += BLOCK
        block += 1
    return bytes(out)


def first_difference(a: bytes, b: bytes) -> str:
    if a == b:
        return "equal"
    if len(a) != len(b):
        return f"lengths {len(a)} and {len(b)}"
    i = next(i for i in range(len(a)) if a[i] != b[i])
    return (f"first difference at 0x{i:x} (block {i // BLOCK}, page {i % BLOCK // PAGE}): "
            f"{a[i:i + 24]!r} != {b[i:i + 24]!r}")


# Bytes past the environment copy in its 0x80000-byte erase unit, which every
# write of the environment must keep.
ENV_TAIL = pattern("env-tail", ENV_ERASE_UNIT - ENV_SIZE)


def env_seed(variables: list[tuple[str, str]], flag: int) -> bytes:
    return env_image(variables, flag) + ENV_TAIL


def factory_seeds() -> dict[str, bytes]:
    """What the camera's flash holds before an installation: the environment
    on both devices (env1 the newer copy), the running bank and the other
    bank's old firmware; the AI partition is left to UBI."""
    return {
        "env1": env_seed(factory_env(), 5),
        "env2": env_seed(factory_env(), 4),
        "uboot": pattern("old-uboot", 2 * BLOCK),
        "ker1": pattern("cur-ker1", 4 * BLOCK),
        "fs1": pattern("cur-fs1", 8 * BLOCK),
        "ker2": pattern("old-ker2", partition_size("ker2")),
        "fs2": pattern("old-fs2", partition_size("fs2")),
    }


# ---------------------------------------------------------------------------
# Initramfs.

class Cpio:
    """A newc archive written from Python, so that owners, modes and device
    nodes come out right without root rights or the host's cpio."""

    def __init__(self) -> None:
        self.buf = io.BytesIO()
        self.ino = 1000
        self.dirs: set[str] = set()

    def _entry(self, name: str, mode: int, data: bytes = b"", rdev: tuple[int, int] = (0, 0)) -> None:
        self.ino += 1
        name_b = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0]
        header = b"070701" + b"".join(f"{v:08x}".encode() for v in fields)
        self.buf.write(header + name_b)
        self.buf.write(b"\0" * (-(len(header) + len(name_b)) % 4))
        self.buf.write(data)
        self.buf.write(b"\0" * (-len(data) % 4))

    def dir(self, path: str) -> None:
        path = path.strip("/")
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            p = "/".join(parts[:i])
            if p and p not in self.dirs:
                self.dirs.add(p)
                self._entry(p, stat.S_IFDIR | 0o755)

    def file(self, path: str, data: bytes, mode: int = 0o644) -> None:
        path = path.strip("/")
        self.dir(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, data)

    def symlink(self, path: str, target: str) -> None:
        path = path.strip("/")
        self.dir(os.path.dirname(path))
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, path: str, major: int, minor: int, mode: int = 0o600) -> None:
        path = path.strip("/")
        self.dir(os.path.dirname(path))
        self._entry(path, stat.S_IFCHR | mode, rdev=(major, minor))

    def finish(self) -> bytes:
        self._entry("TRAILER!!!", 0)
        data = self.buf.getvalue()
        return data + b"\0" * (-len(data) % 512)


def kernel_dir() -> str:
    root = os.path.join(MACHINE.cache, "kernel")
    if not os.path.isfile(os.path.join(root, ".unpacked")):
        option = " --arm" if MACHINE.name == "arm" else ""
        raise SystemExit(f"vm: kernel not unpacked; run scripts/vm/setup.sh{option}")
    return root


def kernel_bzimage() -> str:
    boot = os.path.join(kernel_dir(), "boot")
    images = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-"))
    return os.path.join(boot, images[-1])


def kernel_image() -> str:
    """The kernel as QEMU starts it. On x86-64 the uncompressed ELF image,
    started directly through its PVH entry: unpacking the xz-compressed
    bzImage inside the emulated machine would take longer than the rest of
    the boot. On ARM the zImage as Debian ships it."""
    bz = kernel_bzimage()
    if MACHINE.name == "arm":
        return bz
    out = os.path.join(MACHINE.cache, os.path.basename(bz).replace("vmlinuz", "vmlinux"))
    if os.path.exists(out):
        return out
    import lzma
    data = read(bz)
    start = data.find(b"\xfd7zXZ\x00")
    if start < 0:
        raise SystemExit(f"vm: no xz stream in {bz}")
    image = lzma.LZMADecompressor().decompress(data[start:])
    if not image.startswith(b"\x7fELF"):
        raise SystemExit(f"vm: {bz} does not hold an ELF kernel")
    with open(out + ".tmp", "wb") as f:
        f.write(image)
    os.replace(out + ".tmp", out)
    return out


def modules_root() -> str:
    mods = os.path.join(kernel_dir(), "lib", "modules")
    return os.path.join(mods, sorted(os.listdir(mods))[-1], "kernel")


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def camera_config() -> str:
    parts = ",".join(str(b) for _, b in PARTITIONS)
    return (f"NAND_ID={NAND_ID}\nNAND_PARTS={parts}\n"
            f"AI_MTD={partition_index('ai')}\nAI_UBI={AI_UBI_DEVICE}\n"
            f"LAST_MTD={len(PARTITIONS) - 1}\nSERVICES='{' '.join(SERVICES)}'\n"
            f"MACHINE={MACHINE.name}\nRESULTS_PORT={MACHINE.results_port}\n"
            f"PORT_MODULES='{' '.join(os.path.basename(m) for m in MACHINE.port_modules)}'\n"
            f"FLASH_MODULES='{' '.join(os.path.basename(m) for m in MACHINE.flash_modules)}'\n")


def add_dynamic_program(c: Cpio, host_path: str, guest_path: str) -> None:
    """A dynamically linked host program with the libraries it loads."""
    c.file(guest_path, read(host_path), 0o755)
    listing = subprocess.run(["ldd", host_path], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        words = line.split()
        lib = words[2] if "=>" in words and len(words) > 2 else words[0]
        if not lib.startswith("/"):
            continue  # the vDSO
        c.file(lib, read(os.path.realpath(lib)), 0o755)


def userland_dir() -> str:
    root = os.path.join(MACHINE.cache, "userland")
    if not os.path.isfile(os.path.join(root, ".unpacked")):
        raise SystemExit("vm: armhf userland not unpacked; run scripts/vm/setup.sh --arm")
    return root


def add_shell_and_busybox(c: Cpio) -> None:
    """busybox with its applets, and dash as the system shell. The tool's
    system() and popen() run /bin/sh. Busybox's shell would run its own
    applet for "reboot" ahead of any program in PATH, so the system shell is
    Debian's dash, which finds the stand-ins by PATH. On x86-64 both are the
    host's; on ARM they come from Debian's armhf packages."""
    if MACHINE.name == "arm":
        root = userland_dir()
        c.file("bin/busybox", read(os.path.join(root, "bin", "busybox")), 0o755)
        c.file("bin/dash", read(os.path.join(root, "bin", "dash")), 0o755)
        libs = os.path.join(root, "lib", "arm-linux-gnueabihf")
        for lib in ("ld-linux-armhf.so.3", "libc.so.6"):
            c.file(f"lib/arm-linux-gnueabihf/{lib}", read(os.path.join(libs, lib)), 0o755)
        c.symlink("lib/ld-linux-armhf.so.3", "arm-linux-gnueabihf/ld-linux-armhf.so.3")
    else:
        c.file("bin/busybox", read(shutil.which("busybox") or "/bin/busybox"), 0o755)
        add_dynamic_program(c, "/bin/dash", "bin/dash")
    for applet in APPLETS:
        c.symlink(f"bin/{applet}", "busybox")
    c.symlink("bin/sh", "dash")


def build_base_initramfs(out: str) -> None:
    """busybox, kernel modules, the camera's programs and /init."""
    c = Cpio()
    for d in ["bin", "sbin", "usr/bin", "usr/sbin", "proc", "sys", "dev", "tmp", "etc",
              "mnt/nand", "mnt/nand3", "mnt/nand4", "opt/app/libs", "var/log", "root", "lib/modules"]:
        c.dir(d)
    c.chardev("dev/console", 5, 1)
    c.chardev("dev/null", 1, 3, 0o666)
    add_shell_and_busybox(c)
    for m in MACHINE.modules:
        c.file(f"lib/modules/{os.path.basename(m)}", read(os.path.join(modules_root(), m)))
    # The production tool and the camera's erase and UBI programs, ours.
    programs = MACHINE.programs
    c.file("usr/sbin/update", read(programs["update"]), 0o755)
    c.file("usr/sbin/flash_erase", read(programs["flash_erase"]), 0o755)
    c.file("usr/sbin/ubidetach", read(programs["ubidetach"]), 0o755)
    service = read(programs["vm-service"])
    for s in SERVICES:
        c.file(f"usr/bin/{s}", service, 0o755)
    # Stand-ins for what the camera must not really do here.
    c.file("usr/sbin/reboot", read(os.path.join(GUEST, "reboot")), 0o755)
    c.file("usr/bin/lsof", read(os.path.join(GUEST, "lsof")), 0o755)
    # The fault campaign: a tracer that kills at the Nth flash request, the
    # bootloader's choice of bank, and the helpers that use them.
    c.file("usr/bin/killat", read(programs["vm-killat"]), 0o755)
    c.file("usr/bin/bootbank", read(programs["vm-bootbank"]), 0o755)
    c.file("camera/faults.sh", read(os.path.join(GUEST, "faults.sh")))
    c.file("init", read(os.path.join(GUEST, "init")), 0o755)
    c.file("camera/lib.sh", read(os.path.join(GUEST, "camera-lib.sh")))
    c.file("camera/config", camera_config().encode())
    c.file("camera/mtd", mtd_table().encode())
    c.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    c.file("etc/group", b"root:x:0:\n")
    with open(out + ".tmp", "wb") as f:
        f.write(c.finish())
    os.replace(out + ".tmp", out)


# ---------------------------------------------------------------------------
# Scenarios.

@dataclass
class Scenario:
    """One boot of the virtual camera."""
    name: str
    script: str                                    # shell run by /init after the camera is up
    cmdline: str = "ubi.mtd=fs1"                   # camera part of the kernel command line
    bad_blocks: dict[str, list[int]] = field(default_factory=dict)  # partition -> blocks within it
    files: dict[str, bytes] = field(default_factory=dict)            # absolute guest path -> bytes
    seeds: dict[str, bytes] = field(default_factory=dict)            # partition -> bytes from its start
    eeprom: bytes = b"XQR41J7302TB200F0330P00070000000"
    timeout: int = 240
    quiet: bool = False                            # no progress lines of the guest on the console

    def absolute_bad_blocks(self) -> list[int]:
        out = []
        for part, blocks in self.bad_blocks.items():
            out += [partition_offset_blocks(part) + b for b in blocks]
        return sorted(out)

    def archive(self) -> bytes:
        c = Cpio()
        config = (f"NAND_BADBLOCKS={','.join(str(b) for b in self.absolute_bad_blocks())}\n"
                  f"QUIET={1 if self.quiet else 0}\n")
        seeds = []
        for part, data in self.seeds.items():
            bad = self.bad_blocks.get(part, [])
            path = f"scenario/seed/{mtd(part)}"
            data = data + b"\xff" * (-len(data) % BLOCK)
            c.file(path, data)
            # Only whole blocks that hold something and are good are written.
            for b in range((len(data) + BLOCK - 1) // BLOCK):
                chunk = data[b * BLOCK:(b + 1) * BLOCK]
                if b not in bad and chunk.strip(b"\xff"):
                    seeds.append(f"{mtd(part)} {b}")
        c.file("scenario/config", config.encode())
        c.file("scenario/seeds", ("\n".join(seeds) + "\n").encode())
        c.file("scenario/run.sh", self.script.encode())
        c.file("scenario/eeprom", self.eeprom)
        for path, data in self.files.items():
            c.file("scenario/files" + path, data, 0o755 if path.endswith(".sh") else 0o644)
        return c.finish()


@dataclass
class Result:
    """What a scenario left, read back from the guest."""
    name: str
    ok: bool                 # the guest sent its results
    files: dict[str, bytes]  # result tree, path -> bytes
    modes: dict[str, int]
    console: str
    seconds: float
    problem: str = ""

    def text(self, path: str) -> str:
        return self.files[path].decode("latin-1") if path in self.files else ""

    def has(self, path: str) -> bool:
        return path in self.files

    def step(self, name: str) -> "Step":
        return Step(self, name)

    def flash(self, dump: str, partition: str) -> bytes:
        path = f"{dump}/{mtd(partition)}"
        if path not in self.files:
            raise AssertionError(f"no dump of {partition} ({mtd(partition)}) in {dump}")
        return self.files[path]

    def env(self, dump: str) -> tuple[EnvCopy, EnvCopy]:
        return (env_parse(self.flash(dump, "env1")), env_parse(self.flash(dump, "env2")))


@dataclass
class Step:
    result: Result
    name: str

    def _get(self, what: str) -> str:
        return self.result.text(f"{self.name}/{what}")

    @property
    def out(self) -> str:
        return self._get("out")

    @property
    def err(self) -> str:
        return self._get("err")

    @property
    def rc(self) -> int:
        text = self._get("rc").strip()
        return int(text) if text else -1

    @property
    def log(self) -> bytes | None:
        return self.result.files.get(f"{self.name}/upfw.log")

    @property
    def calls(self) -> list[str]:
        return self._get("calls").splitlines()

    @property
    def mounts(self) -> str:
        return self._get("mounts")

    @property
    def processes(self) -> list[str]:
        return self._get("ps").split()

    @property
    def ubi(self) -> list[str]:
        return self._get("ubi").split()

    def file(self, name: str) -> bytes | None:
        return self.result.files.get(f"{self.name}/files/{name.strip('/')}")

    def mode(self, name: str) -> int | None:
        return self.result.modes.get(f"{self.name}/files/{name.strip('/')}")


def base_initramfs() -> str:
    return os.path.join(MACHINE.cache, "base.cpio")


def qemu_command(initrd: str, cmdline: str, console: str, results: str | None) -> list[str]:
    """The emulator's command line: CONSOLE is the first serial port's
    backend (as -serial takes it), RESULTS the file the results port writes
    to (None: nowhere)."""
    accel = os.environ.get("VM_ACCEL", "tcg")
    cmd = [*MACHINE.qemu, "-accel", accel, "-m", "768", "-smp", "1",
           "-nodefaults", "-no-reboot", "-display", "none", "-net", "none",
           "-kernel", kernel_image(), "-initrd", initrd,
           "-append", f"{boot_args()} {cmdline}", "-serial", console]
    if MACHINE.results_port.startswith("/dev/ttyS"):
        cmd += ["-serial", f"file:{results}" if results else "null"]
    else:  # a virtio serial port
        backend = f"file,path={results}" if results else "null"
        cmd += ["-device", "virtio-serial-device", "-chardev", f"{backend},id=results",
                "-device", "virtserialport,chardev=results,name=results"]
    return cmd


def runs_dir() -> str:
    return os.path.join(MACHINE.cache, "runs")


def run_dir(name: str) -> str:
    d = os.path.join(runs_dir(), name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def prepare(scenario: Scenario) -> tuple[str, str]:
    d = run_dir(scenario.name)
    initrd = os.path.join(d, "initrd.cpio")
    with open(initrd, "wb") as f:
        f.write(read(base_initramfs()))
        f.write(scenario.archive())
    return d, initrd


def start(scenario: Scenario) -> "Boot":
    d, initrd = prepare(scenario)
    console = os.path.join(d, "console.log")
    results = os.path.join(d, "results.txt")
    cmd = qemu_command(initrd, scenario.cmdline, f"file:{console}", results)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    return Boot(scenario, proc, d, console, results, time.monotonic())


@dataclass
class Boot:
    scenario: Scenario
    proc: subprocess.Popen
    dir: str
    console: str
    results: str
    started: float

    def wait(self) -> Result:
        problem = ""
        try:
            qemu_out, _ = self.proc.communicate(timeout=self.scenario.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            qemu_out, _ = self.proc.communicate()
            problem = f"timed out after {self.scenario.timeout} s"
        seconds = time.monotonic() - self.started
        if self.proc.returncode not in (0, None) and not problem:
            problem = f"qemu exited with {self.proc.returncode}: {qemu_out.decode(errors='replace')[-500:]}"
        console = read(self.console).decode("latin-1") if os.path.exists(self.console) else ""
        files, modes, sent = decode_results(read(self.results) if os.path.exists(self.results) else b"")
        if not sent and not problem:
            problem = "the guest sent no results"
        if "camera-failed" in files and not problem:
            problem = files["camera-failed"].decode(errors="replace").strip()
        if files:
            out = os.path.join(self.dir, "results")
            for path, data in files.items():
                target = os.path.join(out, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
        return Result(self.scenario.name, sent and not problem, files, modes, console, seconds, problem)


BEGIN = b"@@RESULTS-BEGIN@@"
END = b"@@RESULTS-END@@"


def decode_results(raw: bytes) -> tuple[dict[str, bytes], dict[str, int], bool]:
    raw = raw.replace(b"\r", b"")
    if BEGIN not in raw or END not in raw:
        return {}, {}, False
    body = raw.split(BEGIN, 1)[1].split(END, 1)[0]
    tar_bytes = gzip.decompress(base64.b64decode(b"".join(body.split())))
    files: dict[str, bytes] = {}
    modes: dict[str, int] = {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        for member in tar.getmembers():
            if member.isfile():
                name = os.path.normpath(member.name).lstrip("./")
                files[name] = tar.extractfile(member).read()
                modes[name] = member.mode
    return files, modes, True


def run(scenario: Scenario) -> Result:
    try:
        return start(scenario).wait()
    except (OSError, SystemExit) as e:  # no qemu, no kernel, no initramfs
        return Result(scenario.name, False, {}, {}, "", 0.0, f"cannot boot: {e}")


def last_result(name: str) -> Result:
    """The results of the scenario's last boot, read again without booting
    (for working on the checks)."""
    d = os.path.join(runs_dir(), name)
    results = os.path.join(d, "results.txt")
    files, modes, sent = decode_results(read(results) if os.path.exists(results) else b"")
    console = read(os.path.join(d, "console.log")).decode("latin-1") if sent else ""
    return Result(name, sent, files, modes, console, 0.0, "" if sent else "no earlier results")


def interactive(scenario: Scenario) -> int:
    """Boots with the camera's console on this terminal."""
    _, initrd = prepare(scenario)
    cmd = qemu_command(initrd, scenario.cmdline, "mon:stdio", None)
    return subprocess.call(cmd)


def stream(scenario: Scenario) -> Result:
    """Boots with the camera's console copied to standard output; waits
    until the camera powers off and returns what it sent back."""
    d, initrd = prepare(scenario)
    results = os.path.join(d, "results.txt")
    cmd = qemu_command(initrd, scenario.cmdline, "stdio", results)
    started = time.monotonic()
    problem = ""
    try:
        if subprocess.call(cmd, stdin=subprocess.DEVNULL, timeout=scenario.timeout) != 0:
            problem = "qemu failed"
    except subprocess.TimeoutExpired:
        problem = f"the camera did not power off within {scenario.timeout} s"
    files, modes, sent = decode_results(read(results) if os.path.exists(results) else b"")
    if not sent and not problem:
        problem = "the camera sent no results"
    return Result(scenario.name, sent and not problem, files, modes, "", time.monotonic() - started, problem)


def shell_quote(args: list[str]) -> str:
    return " ".join(shlex.quote(a) for a in args)


def main(argv: list[str]) -> int:
    args = argv[1:]
    if args[:1] == ["--machine"] and len(args) >= 2:
        use_machine(args[1])
        args = args[2:]
    if args == ["initramfs"]:
        os.makedirs(MACHINE.cache, exist_ok=True)
        build_base_initramfs(base_initramfs())
        kernel_image()
        print(f"vm: {base_initramfs()} ({os.path.getsize(base_initramfs()) // 1024} KiB)")
        return 0
    if args == ["mtd-table"]:
        print(mtd_table(), end="")
        return 0
    print("usage: vcam.py [--machine x86-64|arm] initramfs | mtd-table")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
