"""The AI partition will not unmount: the "face" service works inside
/mnt/nand4. The release waits its 30 seconds, logs the failure, saves the
open-file list, kills the camera services for real and detaches UBI device 1;
the installation then goes on and succeeds."""

from tests.system.camera import contains, eq, log_bytes, same_flash, step_ok
from vcam.factory import factory_seeds
from vcam.layout import CAMERA
from vcam.packages import AI_MASK, PACKAGES, component, good_components, mkupfw
from vcam.vm import Scenario

GOOD = good_components()
SERVICES = ("lpr", "lpr_tw", "lpr_can", "lpr_chn", "face", "avserver")


def scenario() -> Scenario:
    files = {
        "/dev/shm/good.bin": mkupfw(f"{PACKAGES}/ai_release/good.bin", GOOD, AI_MASK),
        "/tmp/ai_type": b"1\n",
    }
    script = """
killall face
start_service face /mnt/nand4
mkdir -p $R/watch
watch_log $R/watch/upfw.log &
watcher=$!
step before true
step install update -u /dev/shm/good.bin
kill $watcher
save install /mnt/nand/lsof.txt
dump after_install ai
"""
    return Scenario("ai_release", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(),
                    timeout=300)


# The mount is seen sixteen times, two seconds apart, before the release
# gives up with its message; the installation still succeeds.
def test_release_gives_up_after_thirty_seconds(r):
    eq("face" in r.step("before").processes, True, "face running before")
    contains(r.step("before").mounts, " /mnt/nand4 ", "mounted before")
    s = r.step("install")
    step_ok(s)
    eq(s.out.count("====== mnt_dir:[/mnt/nand4] ======= \n"), 16, "sightings of /mnt/nand4")
    contains(s.err, "Umount ai partition more than 30.", "stderr")
    eq(s.log, log_bytes(0, "update success!\n"), "result log at the end")


# While the installation went on, the result log held the release failure.
def test_failure_logged_during_installation(r):
    eq(r.files.get("watch/upfw.log"), log_bytes(255, "Umount ai part more than 30."), "result log mid-run")


# The open files that mention nand are saved, the services are killed, UBI
# device 1 is detached, and the mount stays.
def test_services_stopped(r):
    s = r.step("install")
    eq([c.strip() for c in s.calls], ["lsof"], "stand-in calls")
    lines = s.file("/mnt/nand/lsof.txt").decode().splitlines()
    eq(all("nand" in line for line in lines), True, f"only lines naming nand: {lines}")
    eq(any(line.split()[0] == "face" and line.endswith("/mnt/nand4") for line in lines), True,
       f"face's working directory listed: {lines}")
    for service in SERVICES:
        eq(service in s.processes, False, f"{service} running after the release")
    eq("ubi1" in s.ubi, False, "UBI device 1 attached after the release")
    contains(s.mounts, " /mnt/nand4 ", "mounts")


# The AI partition was written all the same.
def test_ai_partition_written(r):
    expected = CAMERA.flash_layout(component(GOOD, "ai").padded(), "ai", [])
    same_flash(r.flash("after_install", "ai"), expected, "ai")
