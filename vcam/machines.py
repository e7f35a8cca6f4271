"""The virtual cameras: where their kernels, programs and runs live, and
what differs between the x86-64 and the ARM machine."""

from __future__ import annotations

import os
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
CACHE = os.environ.get("VM_CACHE", os.path.join(REPO, "out", "vm"))
BUILD = os.environ.get("VM_BUILD", os.path.join(REPO, "build-vm"))
# The camera's own build (scripts/build-camera.sh), relative to the project.
CAMERA_BUILD = os.path.join(REPO, os.environ.get("CAMERA_BUILD_DIR", "build-armhf-camera"))
GUEST = os.path.join(REPO, "scripts", "vm", "guest")


@dataclass(frozen=True)
class Machine:
    """What differs between the virtual cameras, and where each keeps its
    kernel, userland, base initramfs and runs. The entry points choose one
    with machine() and pass it to what boots or builds a camera."""
    name: str
    cache: str                   # kernel, userland, base initramfs, runs
    qemu: tuple[str, ...]        # emulator and board
    console: str                 # the kernel's console device
    results_port: str            # guest device the results go out on
    flash_modules: tuple[str, ...]   # loaded before nandsim, in order (paths under kernel/)
    port_modules: tuple[str, ...]    # loaded first, for the results port
    programs: dict[str, str]     # update, flash_erase, ubidetach, vm-* stand-ins -> host path
    nic: str = ""                # QEMU's network device for the web page (a camera with web=True)
    net_modules: tuple[str, ...] = ()  # its driver, loaded in order when the web page is served

    @property
    def modules(self) -> tuple[str, ...]:
        return self.port_modules + self.flash_modules + self.net_modules + (
            "drivers/mtd/nand/raw/nandsim.ko", "drivers/mtd/ubi/ubi.ko")

    def boot_args(self) -> str:
        return f"console={self.console},115200 panic=-1"

    def kernel_dir(self) -> str:
        root = os.path.join(self.cache, "kernel")
        if not os.path.isfile(os.path.join(root, ".unpacked")):
            option = " --arm" if self.name == "arm" else ""
            raise SystemExit(f"vm: kernel not unpacked; run scripts/vm/setup.sh{option}")
        return root

    def kernel_bzimage(self) -> str:
        boot = os.path.join(self.kernel_dir(), "boot")
        images = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-"))
        return os.path.join(boot, images[-1])

    def kernel_image(self) -> str:
        """The kernel as QEMU starts it. On x86-64 the uncompressed ELF
        image, started directly through its PVH entry: unpacking the
        xz-compressed bzImage inside the emulated machine would take longer
        than the rest of the boot. On ARM the zImage as Debian ships it."""
        bz = self.kernel_bzimage()
        if self.name == "arm":
            return bz
        out = os.path.join(self.cache, os.path.basename(bz).replace("vmlinuz", "vmlinux"))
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

    def modules_root(self) -> str:
        mods = os.path.join(self.kernel_dir(), "lib", "modules")
        return os.path.join(mods, sorted(os.listdir(mods))[-1], "kernel")

    def userland_dir(self) -> str:
        root = os.path.join(self.cache, "userland")
        if not os.path.isfile(os.path.join(root, ".unpacked")):
            raise SystemExit("vm: armhf userland not unpacked; run scripts/vm/setup.sh --arm")
        return root

    def base_initramfs(self) -> str:
        return os.path.join(self.cache, "base.cpio")

    def runs_dir(self) -> str:
        return os.path.join(self.cache, "runs")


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
                  "vm-bootbank": os.path.join(BUILD, "vm-bootbank"),
                  "vm-progress": os.path.join(BUILD, "vm-progress"),
                  "vm-mapforge": os.path.join(BUILD, "vm-mapforge")},
        nic="e1000", net_modules=("drivers/net/ethernet/intel/e1000/e1000.ko",)),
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
                  "vm-bootbank": os.path.join(CACHE, "arm", "vm-bootbank"),
                  "vm-progress": os.path.join(CACHE, "arm", "vm-progress"),
                  "vm-mapforge": os.path.join(CACHE, "arm", "vm-mapforge")},
        nic="virtio-net-device",
        net_modules=("net/core/failover.ko", "drivers/net/net_failover.ko", "drivers/net/virtio_net.ko")),
}


def machine(name: str | None = None) -> Machine:
    """The machine NAME ("x86-64" or "arm"); without a name, VM_MACHINE's
    (x86-64 when it is not set)."""
    if name is None:
        name = os.environ.get("VM_MACHINE", "x86-64")
    if name not in MACHINES:
        raise SystemExit(f"vm: no machine {name!r} (machines: {', '.join(MACHINES)})")
    return MACHINES[name]


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()
