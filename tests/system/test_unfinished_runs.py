"""Runs that must change nothing they cannot finish, on an AI camera
(variant 1) running bank 1 whose boot arguments are longer than 511
characters: a root filesystem that does not fit fs2's good blocks is refused
before uboot or ker2 is erased; a FIFO at the package path is refused without
waiting for a writer; and an installation whose package is replaced at its
path while it runs (by a recording ubidetach stand-in that renames another
package over it) writes the components it proved, empties the AI partition
for an AI entry that carries no data, and keeps the boot arguments whole."""

import struct

from tests.system.camera import as_flash, contains, env_on_flash, eq, log_bytes, same_flash, step_ok
from vcam.environment import env_seed, part_record
from vcam.factory import BOOTCMD_BANK1, factory_env, factory_seeds
from vcam.layout import BLOCK, CAMERA, pattern
from vcam.packages import PACKAGES, Component, component, good_components, mkupfw, replace
from vcam.vm import Scenario

AI_SLOT = 6
BAD = {"uboot": [1], "ker2": [3], "fs2": [5, 6]}
GOOD = good_components()
# Bit 1 serves the camera's AI variant; bit 0 makes the mask differ from the
# device's value, so the AI partition is planned.
MASK = 0x3

FILLER = " ".join(f"opt{i}=on" for i in range(90))
LONG_BOOTARGS = ("mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 ip=dhcp root=ubi0:rootfs rw rootfstype=ubifs "
                 f"{FILLER} init=/linuxrc")
NEW_BOOTARGS = LONG_BOOTARGS.replace("ubi.mtd=fs1 ip=dhcp", "ubi.mtd=fs2")

# Swaps the package for another one the first time the installation calls
# ubidetach (after the integrity check, before the first erase), then does
# the real detach.
SWAPPING_UBIDETACH = b"""#!/bin/sh
echo "ubidetach $*" >>/var/log/calls
if [ -f /dev/shm/swap-in.bin ]; then
  mv /dev/shm/swap-in.bin /dev/shm/good.bin && echo "swapped the package" >>/var/log/calls
fi
exec /usr/sbin/ubidetach.real "$@"
"""


def long_env() -> list[tuple[str, str]]:
    return [(k, LONG_BOOTARGS if k == "bootargs" else v) for k, v in factory_env()]


def without_ai_data(package: bytes) -> bytes:
    """The AI entry keeps its size and CRC but its offset becomes 0: it
    carries no data."""
    out = bytearray(package)
    struct.pack_into("<I", out, AI_SLOT * 80, 0)
    return bytes(out)


def packages() -> dict[str, bytes]:
    d = f"{PACKAGES}/unfinished"
    others = [Component(c.slot, c.data and pattern(f"other-{c.slot}", len(c.data)), c.version, c.date, c.addr)
              for c in GOOD]
    return {
        # 23 blocks for fs2's 24, two of them bad; bootloader and kernel come first.
        "/dev/shm/big_fs.bin": mkupfw(f"{d}/big_fs.bin", replace(GOOD, "fs", data=pattern("big", 23 * BLOCK)),
                                      MASK),
        "/dev/shm/good.bin": without_ai_data(mkupfw(f"{d}/good.bin", GOOD, MASK)),
        "/dev/shm/swap-in.bin": mkupfw(f"{d}/other.bin", others, MASK),
        "/usr/sbin/swap-ubidetach.sh": SWAPPING_UBIDETACH,
    }


def scenario() -> Scenario:
    files = packages()
    files["/tmp/ai_type"] = b"1\n"
    seeds = factory_seeds()
    seeds["env1"] = env_seed(long_env(), 5)
    seeds["env2"] = env_seed(long_env(), 4)
    script = """
step big_fs update -u /dev/shm/big_fs.bin
dump after_big_fs uboot ker2 fs2
mkfifo /dev/shm/fifo.bin
step fifo timeout 60 update -u /dev/shm/fifo.bin
mv /usr/sbin/ubidetach /usr/sbin/ubidetach.real
cp /usr/sbin/swap-ubidetach.sh /usr/sbin/ubidetach
step install update -u /dev/shm/good.bin
save install /dev/shm/good.bin
dump after_install uboot ker2 fs2 ai env1 env2
"""
    return Scenario("unfinished", script, cmdline="ubi.mtd=fs1", bad_blocks=BAD, files=files, seeds=seeds,
                    timeout=300)


def old(partition: str) -> bytes:
    return as_flash(factory_seeds()[partition], partition, BAD.get(partition, []))


# The root filesystem that does not fit is found before anything is erased:
# 0xC07 with the writer's messages, and uboot and ker2 keep what they held.
def test_misfit_refused_before_first_erase(r):
    s = r.step("big_fs")
    eq(s.rc, 7, "exit status")
    contains(s.err, f"Image {23 * BLOCK} bytes, NAND page 2048 bytes, OOB area 64 bytes, device size "
                    f"{CAMERA.partition_size('fs2')} bytes\nInput file does not fit into device!\n", "stderr")
    eq(s.log, log_bytes(0xC07, "ErrCode(0x00000c07) \n"), "result log")
    for trace in ("Update uboot partition", "nand_flash_write_file==="):
        eq(trace in s.out, False, f"{trace!r} in stdout")
    for part in ("uboot", "ker2", "fs2"):
        same_flash(r.flash("after_big_fs", part), old(part), f"{part} untouched")
    eq("ubi1" in s.ubi, True, "AI partition still attached")


# A FIFO is no package: refused as a failed open, at once.
def test_fifo_refused_without_waiting(r):
    s = r.step("fifo")
    eq(s.rc, 255, "exit status")
    contains(s.err, '"/dev/shm/fifo.bin" is not a regular file\n', "stderr")
    contains(s.err, "open output imager\n: Invalid argument\n", "stderr")
    eq(s.log, log_bytes(-1, "open output imager\n"), "result log")


# The stand-in put another package at the path during the run; the
# installation still wrote the components of the package it had proved.
def test_replaced_package_not_read(r):
    s = r.step("install")
    step_ok(s)
    eq(s.log, log_bytes(0, "update success!\n"), "result log")
    eq([c for c in s.calls if c.startswith(("ubidetach", "swapped"))],
       ["ubidetach -d 1 /dev/ubi_ctrl", "swapped the package"], "stand-in calls")
    eq(s.file("/dev/shm/good.bin"), packages()["/dev/shm/swap-in.bin"], "the package at the path afterwards")
    for slot, part in (("bld", "uboot"), ("ker", "ker2"), ("fs", "fs2")):
        expected = CAMERA.flash_layout(component(GOOD, slot).padded(), part, BAD.get(part, []))
        same_flash(r.flash("after_install", part), expected, part)


# The AI entry without data emptied the AI partition: erased, its record
# all zeros.
def test_ai_entry_without_data_empties_partition(r):
    same_flash(r.flash("after_install", "ai"), b"\xff" * CAMERA.partition_size("ai"), "ai erased")
    env = env_on_flash(r, "after_install")
    eq(env.get("ai"), part_record("ai", 0, 0, 0), "ai record")


# Boot arguments of more than 511 characters come back whole, edited for
# bank 2, init= included.
def test_long_boot_arguments_kept_whole(r):
    assert len(LONG_BOOTARGS) > 600
    env = env_on_flash(r, "after_install")
    eq(env.get("bootargs"), NEW_BOOTARGS, "bootargs")
    eq(env.get("bootcmd"), BOOTCMD_BANK1.replace("ker1", "ker2"), "bootcmd")
