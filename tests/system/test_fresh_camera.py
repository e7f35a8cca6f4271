"""A camera fresh from the factory: both environment devices erased, no
chipinfo, the product code only in the identity EEPROM."""

from tests.system.camera import contains, env_on_flash, eq, lacks, log_bytes, step_ok
from vcam.environment import ENV_SIZE
from vcam.factory import DEFAULT_CODE, product_code
from vcam.layout import CAMERA
from vcam.packages import PACKAGES, good_components, mkupfw
from vcam.vm import Scenario, shell_quote

EEPROM_CODE = product_code("0", "00", "EE01")
WARNING = "Warning: Bad CRC, using default environment\n"
BOOTARGS = "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc"
BOOTCMD = "nand read 0x82000000 ker1 0x600000; bootm 0x82000000"
DEFAULT_BOOTCMD = ("bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
                   "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm")


def scenario() -> Scenario:
    package = mkupfw(f"{PACKAGES}/fresh/good.bin", good_components(), 0x2)
    q = shell_quote
    script = f"""
step first update
step switch_default update -S 2
dump erased env1 env2
step set update -N SN-0001 --serverip 192.168.1.2 -D 0x1f -E 00:11:22:33:44:55
dump after_set env1 env2
step show update --show
step refused update -a /dev/shm/good.bin
save refused /dev/shm/update
dump after_refused env1 env2
step boot_texts update -C {q([BOOTARGS])} --bootcmd {q([BOOTCMD])}
step switch update -S 2 -N LATER
dump after_switch env1 env2
step version update --version
"""
    assert EEPROM_CODE != DEFAULT_CODE
    return Scenario("fresh", script, files={"/dev/shm/good.bin": package},
                    eeprom=EEPROM_CODE.encode())


# A run without options loads the default environment, warns, and writes
# neither environment device.
def test_default_environment_without_writing(r):
    first = r.step("first")
    step_ok(first)
    eq(first.err, WARNING, "stderr")
    eq(first.out, "", "stdout")
    eq(first.log, None, "result log")
    for part in ("env1", "env2"):
        eq(r.flash("erased", part), b"\xff" * CAMERA.partition_size(part), f"{part} still erased")


# The bank switch on the default environment (its bootcmd names no kernel
# partition) fails without announcing, rebooting or writing anything.
def test_bank_switch_refused_without_kernel_partition(r):
    s = r.step("switch_default")
    eq(s.rc, 255, "exit status")
    eq(s.err, WARNING + "Can't find kernel partition!\n" + "switch system faild.\n", "stderr")
    lacks(s.out, "Filesys will switch", "stdout")
    contains(s.out, "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n",
             "usage")
    eq([c for c in s.calls if c.startswith("reboot")], [], "reboot calls")


# Variable options write the whole environment to both devices, one write
# per option: both copies valid, the NAND counters advanced per write.
def test_variable_options_write_both_copies(r):
    s = r.step("set")
    step_ok(s)
    eq(s.err, WARNING, "stderr")
    env = env_on_flash(r, "after_set")
    eq(list(env.items()), [
        ("bootcmd", DEFAULT_BOOTCMD), ("baudrate", "115200"), ("sn", "SN-0001"),
        ("serverip", "192.168.1.2"), ("bootdelay", "31"), ("ethaddr", "00:11:22:33:44:55"),
    ], "variables in stored order")
    copy0, copy1 = r.env("after_set")
    # Four writes from the erased flag 0xFF, the other device (env2) first.
    eq((copy0.flag, copy1.flag), (7, 6), "flag counters of env1 and env2")
    for part in ("env1", "env2"):
        rest = r.flash("after_set", part)[ENV_SIZE:]
        eq(rest, b"\xff" * len(rest), f"{part} beyond the copy untouched")


# --show prints the version line, no records, the camera's MTD table as the
# kernel shows it and every variable as stored on flash.
def test_show(r):
    s = r.step("show")
    step_ok(s)
    env = env_on_flash(r, "after_set")
    expected = ("Kestranix update version: 1.0.1 \n" + "\nMore details:\n\n" + "Mtd information: \n"
                + CAMERA.mtd_table() + "".join(f"{k}={v}\n" for k, v in env.items()))
    eq(s.out, expected, "stdout")
    eq(s.err, "", "stderr")


# An extraction without chipinfo reads the product code from the EEPROM and
# stores it; with no installed root filesystem the CPU rule refuses the
# package, and the refusal is the result log.
def test_refused_extraction_logged_and_eeprom_code_stored(r):
    s = r.step("refused")
    text = "CPU not match firmware, version[0, 45], update exit."
    eq(s.rc, 241, "exit status")
    contains(s.err, text + ": ", "perror of the refusal")
    eq(s.log, log_bytes(-15, text), "result log")
    eq(env_on_flash(r, "after_refused").get("chipinfo"), EEPROM_CODE, "chipinfo")
    eq(s.file("/dev/shm/update"), None, "extracted command")


# A bank switch rewrites both boot texts, announces, reboots through the
# recording reboot, and ends the run: the option after it is not read.
def test_bank_switch_reboots_and_ends_run(r):
    step_ok(r.step("boot_texts"))
    s = r.step("switch")
    step_ok(s)
    eq(s.out, "\tFilesys will switch to fs2 after reboot!\n", "stdout")
    eq(s.err, "", "stderr")
    eq([c.strip() for c in s.calls if c.startswith("reboot")], ["reboot"], "reboot calls")
    env = env_on_flash(r, "after_switch")
    eq(env.get("bootargs"), BOOTARGS.replace("ubi.mtd=fs1", "ubi.mtd=fs2"), "bootargs")
    eq(env.get("bootcmd"), BOOTCMD.replace("ker1", "ker2"), "bootcmd")
    eq(env.get("sn"), "SN-0001", "sn after the switch (-N LATER not read)")


# --version on a camera without partition records shows its version line only.
def test_version_without_records(r):
    s = r.step("version")
    step_ok(s)
    eq(s.out, "Kestranix update version: 0.1.0.1\n", "stdout")
