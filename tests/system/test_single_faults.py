"""One fault each, where the tool once reported something other than what
the next boot uses or changed the camera before a refusal it could know:

- the current environment device (env1, /dev/mtd1) refusing every erase
  without erasing anything (killat's KILLAT_REFUSE_ERASE), with the
  counters at 250 (env1) and 249 (env2): every environment write of the
  installation is taken by env2 alone, and each copy must still win the
  bootloader's choice against the 250 that env1 keeps;
- a package whose root filesystem is not a whole number of pages (its CRC
  made to match): refused before the first erase with the code its
  read-back would end with, 0x40E, nothing written.
"""

import struct
import zlib

from tests.system.camera import contains, eq, log_bytes
from tests.system.flash_faults import (
    BAD,
    KILL_PACKAGE,
    PACKAGE,
    WRITTEN,
    check_booted,
    check_consistent,
    flash_after,
    hashed_ranges,
    package_files,
    seeds,
)
from vcam.environment import env_seed
from vcam.factory import factory_env
from vcam.packages import ENTRY, entry
from vcam.vm import Scenario

UNPADDED = "/dev/shm/unpadded.bin"
FS_SLOT = 3
CRC_FIELD = 76


def unpadded(package: bytes, slot: int, cut: int) -> bytes:
    """The slot's size made cut bytes shorter, its CRC matching those bytes."""
    offset, size = entry(package, slot)
    out = bytearray(package)
    struct.pack_into("<I", out, slot * ENTRY + 4, size - cut)
    struct.pack_into("<I", out, slot * ENTRY + CRC_FIELD, zlib.crc32(package[offset:offset + size - cut]))
    return bytes(out)


def scenario():
    files = package_files("single_faults", KILL_PACKAGE)
    files[UNPADDED] = unpadded(files[PACKAGE], FS_SLOT, 100)
    flash = seeds()
    flash["env1"] = env_seed(factory_env(), 250)
    flash["env2"] = env_seed(factory_env(), 249)
    ranges = hashed_ranges(KILL_PACKAGE)
    script = "\n".join([
        "umount /mnt/nand4",
        "busybox rmmod ubi",
        ". /camera/faults.sh",
        f"step unpadded update -u {UNPADDED}",
        "envdump unpadded",
        f"hashes unpadded {ranges}",
        "mkdir -p $R/worn",
        "export KILLAT_REFUSE_ERASE=mtd1",
        f"step worn killat $R/worn/list 0 update -u {PACKAGE}",
        "unset KILLAT_REFUSE_ERASE",
        "envdump worn",
        f"hashes worn {ranges}",
        "boot_from_env",
        "cat /proc/cmdline >$R/worn/booted",
    ]) + "\n"
    return Scenario("single_faults", script, bad_blocks=BAD, files=files, seeds=flash, timeout=600, quiet=True)


# The unpadded root filesystem: 0x40E (exit status 14) and its log, the
# reason on standard error, and nothing erased or written: every partition
# and both environment copies as the factory left them.
def test_unpadded_component_refused_before_erase(r):
    s = r.step("unpadded")
    eq(s.rc, 0x0E, "exit status")
    eq(s.log, log_bytes(0x40E, "ErrCode(0x0000040e) \n"), "result log")
    contains(s.err, "Image 8092 bytes, NAND page 2048 bytes: not a whole number of pages\n", "stderr")
    f = flash_after(r, "unpadded", KILL_PACKAGE)
    for part in ("uboot", "ker2", "fs2"):
        eq(f.states[part], "old", f"{part} untouched")
    copy0, copy1 = f.copies
    eq((copy0.crc_ok, copy0.flag, copy1.crc_ok, copy1.flag), (True, 250, True, 249), "environment copies")
    eq(copy0.as_dict(), dict(factory_env()), "env1 as the factory left it")


# env1 refusing every erase at counter 250: the run reports success, and the
# bootloader's choice (decoded here, and bootbank on the camera) is the new
# bank with every record new; env1 still holds its old copy at 250.
def test_worn_environment_device_at_the_counter_wrap(r):
    s = r.step("worn")
    eq(s.rc, 0, "exit status")
    eq(s.log, log_bytes(0, "update success!\n"), "result log")
    contains(s.err, "MTD erase error on /dev/mtd1: Invalid argument\n", "stderr")
    refused = [line for line in r.text("worn/list").splitlines() if line.endswith(" refused")]
    eq(len(refused), len(WRITTEN) + 1, "env1 erases refused (one per environment write)")
    f = flash_after(r, "worn", KILL_PACKAGE)
    proved = check_consistent(f, KILL_PACKAGE, "worn env1")
    eq(f.bank, 2, "bank the next boot uses")
    eq(proved, set(WRITTEN), "partitions proved")
    copy0, _ = f.copies
    eq((copy0.crc_ok, copy0.flag), (True, 250), "env1 keeps its old copy")
    check_booted(r, "worn", f)
