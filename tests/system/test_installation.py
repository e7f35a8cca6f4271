"""The road of an installation on an AI camera (variant 1) running bank 1,
with bad blocks in every partition the package writes: extraction, refused,
damaged and oversized packages first, then the installation, a second run
before the reboot, the version display and a bank switch that ends the run
before its installation."""

from tests.system.camera import (
    as_flash,
    contains,
    env_on_flash,
    eq,
    lacks,
    log_bytes,
    same_flash,
    step_ok,
    version_listing,
)
from vcam.environment import ENV_ERASE_UNIT, ENV_SIZE, ENV_TAIL, part_record, version_word
from vcam.factory import BOOTCMD_BANK1, factory_env, factory_seeds
from vcam.layout import BLOCK, CAMERA, PAGE, pattern
from vcam.packages import (
    AI_MASK,
    PACKAGES,
    component,
    damaged,
    good_components,
    mkupfw,
    replace,
    without,
    without_name,
)
from vcam.vm import Scenario

BAD = {"uboot": [1], "ker2": [3], "fs2": [5, 6], "ai": [2]}
TOOL_SLOT = 4
GOOD = good_components()
OLD = factory_seeds()
BANK2_BOOTARGS = ("mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
                  "init=/linuxrc")
BANK2_BOOTCMD = BOOTCMD_BANK1.replace("ker1", "ker2")


def packages() -> dict[str, bytes]:
    d = f"{PACKAGES}/install"
    good = mkupfw(f"{d}/good.bin", GOOD, AI_MASK)
    # A tool slot with data, unnamed and damaged: the check must still prove it.
    with_tool = replace(GOOD, "tool", data=pattern("tool", 4 * PAGE))
    unnamed = damaged(without_name(mkupfw(f"{d}/tool.bin", with_tool, AI_MASK), TOOL_SLOT), TOOL_SLOT)
    return {
        "/dev/shm/good.bin": good,
        "/dev/shm/old.bin": mkupfw(f"{d}/old.bin", replace(GOOD, "fs", version=version_word(45, 6, 0, 90)),
                                   AI_MASK),
        "/dev/shm/unnamed.bin": unnamed,
        # Five blocks of bootloader for a four-block partition.
        "/dev/shm/big_bld.bin": mkupfw(f"{d}/big_bld.bin",
                                       replace(GOOD, "bld", data=pattern("big", 5 * BLOCK)), AI_MASK),
        # 23 blocks fit fs2's 24 only when its two bad blocks are not counted.
        "/dev/shm/big_fs.bin": mkupfw(f"{d}/big_fs.bin",
                                      replace(without(GOOD, "bld"), "fs", data=pattern("big", 23 * BLOCK)),
                                      AI_MASK),
    }


def scenario() -> Scenario:
    files = packages()
    files["/tmp/ai_type"] = b"1\n"
    files["/opt/app/libs/libvinlpr.so"] = b"\x7fELF stand-in\n"
    script = """
dump before ai
step analysis update -a /dev/shm/good.bin
save analysis /dev/shm/update
step refused update -u /dev/shm/old.bin
step unnamed update -u /dev/shm/unnamed.bin
dump after_unnamed uboot ker2 fs2 ai
step big_bld update -u /dev/shm/big_bld.bin
dump after_big_bld uboot
step big_fs update -u /dev/shm/big_fs.bin
dump after_big_fs fs2
# The camera comes back up with its AI partition attached and mounted.
if [ ! -d /sys/class/ubi/ubi$AI_UBI ]; then rmmod ubi; attach_ai; fi
grep -q ' /mnt/nand4 ' /proc/mounts || mount -t tmpfs -o size=1m ai /mnt/nand4
step before_install true
step install update -u /dev/shm/good.bin
save install /mnt/nand3/update.txt
dump after_install uboot ker1 ker2 fs1 fs2 ai env1 env2
step again update -u /dev/shm/good.bin
dump after_again env1 env2
step version update --version
step switch update -S 1 -u /dev/shm/good.bin
dump after_switch uboot ker2 fs2 ai env1 env2
"""
    return Scenario("install", script, cmdline="ubi.mtd=fs1", bad_blocks=BAD, files=files,
                    seeds=OLD, timeout=300)


def expected_partition(slot: str, partition: str) -> bytes:
    return CAMERA.flash_layout(component(GOOD, slot).padded(), partition, BAD.get(partition, []))


def old(partition: str) -> bytes:
    return as_flash(OLD[partition], partition, BAD.get(partition, []))


# --analysis proves the package suits the camera, extracts the command
# component as an executable and leaves no result log.
def test_analysis_extracts_command(r):
    s = r.step("analysis")
    step_ok(s)
    contains(s.out, "Analysis image /dev/shm/good.bin \n", "stdout")
    eq(s.file("/dev/shm/update"), component(GOOD, "cmd").padded(), "extracted command")
    eq(s.mode("/dev/shm/update") & 0o111, 0o111, "execute bits")
    eq(s.log, None, "result log")


# A package below the version floor is refused before anything is touched,
# and the refusal is the result log.
def test_version_floor_refusal_logged(r):
    s = r.step("refused")
    text = "AV300/DV300 version must >= XX.7.0.77.\n"
    eq(s.rc, 240, "exit status")
    contains(s.err, text + ": ", "perror of the refusal")
    eq(s.log, log_bytes(-16, text), "result log")


# A damaged component in an unnamed slot still fails the integrity check
# (-2) before anything is erased.
def test_unnamed_damaged_slot_refused_before_erasing(r):
    s = r.step("unnamed")
    eq(s.rc, 254, "exit status")
    contains(s.err, "Verify update firmware faild!\n", "stderr")
    eq(s.log, log_bytes(-2, "verify update firmware faild!\n"), "result log")
    for part in ("uboot", "ker2", "fs2"):
        same_flash(r.flash("after_unnamed", part), old(part), f"{part} untouched")
    same_flash(r.flash("after_unnamed", "ai"), r.flash("before", "ai"), "ai untouched")


# A bootloader larger than its partition ends with 0x907 and the fit
# messages while the old bootloader is still in place.
def test_oversized_bootloader_refused_before_erasing(r):
    s = r.step("big_bld")
    eq(s.rc, 7, "exit status")
    contains(s.err, f"Image {5 * BLOCK} bytes, NAND page 2048 bytes, OOB area 64 bytes, device size "
                    f"{CAMERA.partition_size('uboot')} bytes\nInput file does not fit into device!\n", "stderr")
    eq(s.log, log_bytes(0x907, "ErrCode(0x00000907) \n"), "result log")
    same_flash(r.flash("after_big_bld", "uboot"), old("uboot"), "uboot keeps the old bootloader")


# A root filesystem that fits the partition's size but not its good blocks
# ends with 0xC07 before fs2 is erased.
def test_root_filesystem_beyond_good_blocks_refused(r):
    s = r.step("big_fs")
    eq(s.rc, 7, "exit status")
    contains(s.err, f"Image {23 * BLOCK} bytes, NAND page 2048 bytes, OOB area 64 bytes, device size "
                    f"{CAMERA.partition_size('fs2')} bytes\nInput file does not fit into device!\n", "stderr")
    eq(s.log, log_bytes(0xC07, "ErrCode(0x00000c07) \n"), "result log")
    same_flash(r.flash("after_big_fs", "fs2"), old("fs2"), "fs2 keeps the old root filesystem")


# The installation succeeds and its result log says so.
def test_installation_succeeds(r):
    s = r.step("install")
    step_ok(s)
    contains(s.err, "Has update, update again!", "stderr")
    eq(s.log, log_bytes(0, "update success!\n"), "result log")
    for trace in ("Update uboot partition:[1]\n", "Update ker2 partition:[2]\n",
                  "Update fs2 partition:[3]\n", "Update ai partition:[6]\n"):
        contains(s.out, trace, "stdout")
    eq(s.file("/mnt/nand3/update.txt"), b"11111111111111\n", "marker file")


# Every written partition holds its component page by page with the bad
# blocks skipped; the running bank is untouched.
def test_partitions_hold_components(r):
    for slot, part in (("bld", "uboot"), ("ker", "ker2"), ("fs", "fs2"), ("ai", "ai")):
        same_flash(r.flash("after_install", part), expected_partition(slot, part), part)
    for part in ("ker1", "fs1"):
        same_flash(r.flash("after_install", part), old(part), f"{part} (running bank) untouched")


# The environment holds the new records and the boot texts of bank 2 (the
# ip setting removed), both copies valid, the rest of their erase units kept.
def test_records_and_boot_variables(r):
    env = env_on_flash(r, "after_install")
    before = dict(factory_env())
    for slot, part in (("bld", "uboot"), ("ker", "ker2"), ("fs", "fs2"), ("ai", "ai")):
        c = component(GOOD, slot)
        eq(env.get(part), part_record(part, c.version, len(c.padded()), c.date), f"record {part}")
    eq(env.get("bootargs"), BANK2_BOOTARGS, "bootargs")
    eq(env.get("bootcmd"), BANK2_BOOTCMD, "bootcmd")
    for name in ("ker1", "fs1", "sn", "ethaddr", "chipinfo", "bootdelay"):
        eq(env.get(name), before[name], f"{name} unchanged")
    for part in ("env1", "env2"):
        tail = r.flash("after_install", part)[ENV_SIZE:ENV_ERASE_UNIT]
        same_flash(tail, ENV_TAIL, f"{part} past the copy")
    # Each write goes to env2 first and then env1, which stays the newer copy.
    copy0, copy1 = r.env("after_install")
    eq((copy0.flag - copy1.flag) % 256, 1, f"env1 one write ahead of env2 (flags {copy0.flag}, {copy1.flag})")


# Before writing, the AI partition's mount goes away and UBI device 1 is
# detached by our ubidetach; the services keep running.
def test_ai_partition_released(r):
    before, after = r.step("before_install"), r.step("install")
    contains(before.mounts, " /mnt/nand4 ", "mounted before")
    eq("ubi1" in before.ubi, True, "UBI device 1 attached before")
    lacks(after.mounts, " /mnt/nand4 ", "mounts after")
    eq("ubi1" in after.ubi, False, "UBI device 1 after")
    for service in ("lpr", "lpr_tw", "lpr_can", "lpr_chn", "face", "avserver"):
        eq(service in after.processes, True, f"{service} still running")


# A second run before the reboot finds the boot texts on the other bank and
# ends with -10 without writing anything.
def test_second_run_before_reboot(r):
    s = r.step("again")
    eq(s.rc, 246, "exit status")
    contains(s.err, "unknow fs partition or current fs mismatch bootargs fs!\n", "stderr")
    eq(s.log, log_bytes(-10, "update filesys partition faild!\n"), "result log")
    for part in ("env1", "env2"):
        same_flash(r.flash("after_again", part), r.flash("after_install", part), f"{part} unchanged")


# --version lists the installed records, bank 2 marked current.
def test_version_lists_records(r):
    s = r.step("version")
    step_ok(s)
    env = env_on_flash(r, "after_install")
    eq(s.out, version_listing(env), "stdout")
    contains(s.out, "fs2:(current)\n", "stdout")


# `update -S 1 -u pkg` switches back to bank 1 and reboots; the run ends
# there and installs nothing.
def test_bank_switch_ends_run_before_installing(r):
    s = r.step("switch")
    step_ok(s)
    eq(s.out, "\tFilesys will switch to fs1 after reboot!\n", "stdout")
    eq([c.strip() for c in s.calls if c.startswith("reboot")], ["reboot"], "reboot calls")
    eq(s.log, r.step("again").log, "result log unchanged")
    env = env_on_flash(r, "after_switch")
    eq(env.get("bootargs"), BANK2_BOOTARGS.replace("fs2", "fs1"), "bootargs")
    eq(env.get("bootcmd"), BOOTCMD_BANK1, "bootcmd")
    for part in ("uboot", "ker2", "fs2", "ai"):
        same_flash(r.flash("after_switch", part), r.flash("after_install", part), f"{part} unchanged")
