"""The base initramfs: busybox, the kernel's flash modules, the camera's
programs (the production `update` and the stand-ins of ours) and the guest's
/init, written as a newc archive."""

from __future__ import annotations

import io
import os
import shutil
import stat
import subprocess

from .layout import AI_UBI_DEVICE, NAND_ID, Layout
from .machines import GUEST, REPO, Machine, read

SERVICES = ["lpr", "lpr_tw", "lpr_can", "lpr_chn", "face", "avserver"]

# Busybox applets linked into the guest. Flash, MTD and UBI tools are not
# among them: the camera's own programs (ours) stand in their place.
APPLETS = """
[ [[ ash awk base64 basename cat chmod chown cmp cp cut date dd df dirname
dmesg echo env expr false find grep gunzip gzip head hexdump httpd id insmod ip kill
killall ln ls lsmod md5sum mkdir mknod mount mv od pidof poweroff printf ps
pwd readlink realpath rm rmdir sed seq setsid sha256sum sleep sort stat
stty sync tail tar tee test timeout touch tr true umount uname usleep wc xxd
cttyhack less more vi clear
""".split()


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


def camera_config(machine: Machine, layout: Layout) -> str:
    """/camera/config, which the guest's /init reads: the chip, its
    partitions and the machine's ports and modules."""
    parts = ",".join(str(b) for _, b in layout.partitions)
    return (f"NAND_ID={NAND_ID}\nNAND_PARTS={parts}\n"
            f"AI_MTD={layout.partition_index('ai')}\nAI_UBI={AI_UBI_DEVICE}\n"
            f"LAST_MTD={len(layout.partitions) - 1}\nSERVICES='{' '.join(SERVICES)}'\n"
            f"MACHINE={machine.name}\nRESULTS_PORT={machine.results_port}\n"
            f"PORT_MODULES='{' '.join(os.path.basename(m) for m in machine.port_modules)}'\n"
            f"FLASH_MODULES='{' '.join(os.path.basename(m) for m in machine.flash_modules)}'\n"
            f"NET_MODULES='{' '.join(os.path.basename(m) for m in machine.net_modules)}'\n")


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


def add_shell_and_busybox(c: Cpio, machine: Machine) -> None:
    """busybox with its applets, and dash as the system shell. The tool's
    system() and popen() run /bin/sh. Busybox's shell would run its own
    applet for "reboot" ahead of any program in PATH, so the system shell is
    Debian's dash, which finds the stand-ins by PATH. On x86-64 both are the
    host's; on ARM they come from Debian's armhf packages."""
    if machine.name == "arm":
        root = machine.userland_dir()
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


def build_base_initramfs(machine: Machine, layout: Layout, out: str) -> None:
    """busybox, kernel modules, the camera's programs and /init of MACHINE,
    with the partition table LAYOUT."""
    c = Cpio()
    for d in ["bin", "sbin", "usr/bin", "usr/sbin", "proc", "sys", "dev", "run", "tmp", "etc",
              "mnt/nand", "mnt/nand3", "mnt/nand4", "opt/app/libs", "var/log", "root", "lib/modules"]:
        c.dir(d)
    c.chardev("dev/console", 5, 1)
    c.chardev("dev/null", 1, 3, 0o666)
    add_shell_and_busybox(c, machine)
    for m in machine.modules:
        c.file(f"lib/modules/{os.path.basename(m)}", read(os.path.join(machine.modules_root(), m)))
    # The production tool and the camera's erase and UBI programs, ours.
    programs = machine.programs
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
    # A writer through a shared mapping (the signed-bytes tests).
    c.file("usr/bin/mapforge", read(programs["vm-mapforge"]), 0o755)
    # The runner's progress switch: a wrapper that adds --progress to every run.
    c.file("usr/lib/vm/progress-wrapper", read(programs["vm-progress"]), 0o755)
    # The camera's web page, as an integrator installs it (docs/progress.md).
    c.file("www/index.html", read(os.path.join(REPO, "web", "index.html")))
    for cgi in ("progress", "status"):
        c.file(f"www/cgi-bin/{cgi}", read(os.path.join(REPO, "web", "cgi-bin", cgi)), 0o755)
    c.file("camera/faults.sh", read(os.path.join(GUEST, "faults.sh")))
    c.file("init", read(os.path.join(GUEST, "init")), 0o755)
    c.file("camera/lib.sh", read(os.path.join(GUEST, "camera-lib.sh")))
    c.file("camera/config", camera_config(machine, layout).encode())
    c.file("camera/mtd", layout.mtd_table().encode())
    c.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    c.file("etc/group", b"root:x:0:\n")
    with open(out + ".tmp", "wb") as f:
        f.write(c.finish())
    os.replace(out + ".tmp", out)
