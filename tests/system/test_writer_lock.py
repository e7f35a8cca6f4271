"""One writer at a time, on a camera running bank 1: two installations
started together (one installs, the other is refused at once with nothing
changed, and the camera boots the new bank with every record proved);
eleven setters of eleven different variables started one a second while an
installation runs that holds the lock eight seconds longer than it needs
(a slow ubidetach), and a twelfth started as it ends (each either took
effect completely or said it failed, and both environment copies stay
valid); and an installation killed while it holds the lock, after which the
next one takes the lock at once."""

from tests.system.camera import contains, env_on_flash, eq, log_bytes, same_flash, step_ok
from vcam.environment import part_record
from vcam.factory import factory_env, factory_seeds
from vcam.layout import CAMERA
from vcam.packages import AI_MASK, PACKAGES, component, good_components, mkupfw, without
from vcam.vm import Result, Scenario

# Kernel and root filesystem only.
PARTS = without(without(good_components(), "bld"), "ai")
PKG = "/dev/shm/pkg.bin"
HELD = "Error: another update run holds /run/upfw/lock; nothing was changed.\n"
HELD_AFTER_WAIT = "Error: another update run held /run/upfw/lock for 5 seconds; nothing was changed.\n"

# Each setter sets a variable of its own, so that what each did can be told apart.
SETTERS = [
    ("-N SN-RACE", "sn", "SN-RACE"),
    ("-D 7", "bootdelay", "7"),
    ("--pri_file race.bin", "bootfile", "race.bin"),
    ("--serverip 10.9.9.9", "serverip", "10.9.9.9"),
    ("-E 02:00:00:00:00:01", "ethaddr", "02:00:00:00:00:01"),
    ("--eth0_ip 10.9.9.2", "ipaddr", "10.9.9.2"),
    ("--eth0_mask 255.255.0.0", "netmask", "255.255.0.0"),
    ("--eth0_gw 10.9.9.1", "gateway", "10.9.9.1"),
    ("-W 02:00:00:00:00:02", "wifimac", "02:00:00:00:00:02"),
    ("--wifi0_ip 10.8.8.2", "wifiip", "10.8.8.2"),
    ("--wifi0_mask 255.255.255.0", "wifinm", "255.255.255.0"),
]
# Started when the installation has written its result log, in its last
# moments with the lock.
LATE = ("--wifi0_gw 10.8.8.1", "wifigw", "10.8.8.1")
SLOW_UBIDETACH = b"""#!/bin/sh
sleep 8
exec /usr/sbin/ubidetach.real "$@"
"""


def scenario() -> Scenario:
    files = {
        PKG: mkupfw(f"{PACKAGES}/writer_lock/pkg.bin", PARTS, AI_MASK),
        "/tmp/ai_type": b"1\n",
        "/opt/app/libs/libvinlpr.so": b"\x7fELF stand-in\n",
        "/usr/sbin/slow-ubidetach.sh": SLOW_UBIDETACH,
    }
    setters = "\n".join(f"run_to setter_{i} update {options} &\nsleep 1"
                        for i, (options, _, _) in enumerate(SETTERS))
    script = f"""
. /camera/faults.sh
# run_to NAME COMMAND...: the command's output, error output and exit status
# under NAME (beside other runs: no snapshot, which steps take).
run_to() {{
  d=$R/$1; shift; mkdir -p $d
  "$@" </dev/null >$d/out 2>$d/err
  echo $? >$d/rc
}}
grep ' /run ' /proc/mounts >$R/run-mount
step start true
dump before ker2 fs2 env1 env2

# Two installations started together.
run_to race_a update -u {PKG} &
run_to race_b update -u {PKG} &
wait
mkdir -p $R/race && snapshot $R/race
stat -c '%a %u %F' /run/upfw /run/upfw/lock >$R/race/run-folder
dump after_race ker2 fs2 env1 env2
bootbank >$R/race/boots

# Setters, one a second, while the next installation (into bank 1) runs: it
# holds the lock once it has removed the earlier result log, and writes the
# new one at its end.
boot_bank 2
mv /usr/sbin/ubidetach /usr/sbin/ubidetach.real
cp /usr/sbin/slow-ubidetach.sh /usr/sbin/ubidetach
run_to setter_install update -u {PKG} &
i=0
while [ -e /mnt/nand/upfw.log ] && [ $i -lt 3000 ]; do usleep 20000; i=$((i + 1)); done
{setters}
i=0
while [ ! -s /mnt/nand/upfw.log ] && [ $i -lt 6000 ]; do usleep 20000; i=$((i + 1)); done
run_to setter_late update {LATE[0]} &
wait
mv /usr/sbin/ubidetach.real /usr/sbin/ubidetach
mkdir -p $R/setters && snapshot $R/setters
dump after_setters ker1 fs1 env1 env2
bootbank >$R/setters/boots

# An installation killed at its third flash request, while it holds the
# lock; the next one right after it.
boot_from_env
step killed killat $R/killed-list 3 update -u {PKG}
step after_kill update -u {PKG}
dump after_kill ker2 fs2 env1 env2
"""
    return Scenario("writer_lock", script, cmdline="ubi.mtd=fs1", files=files, seeds=factory_seeds(), timeout=600)


def run_of(r: Result, name: str) -> tuple[int, str, str]:
    return int(r.text(f"{name}/rc").strip()), r.text(f"{name}/out"), r.text(f"{name}/err")


def check_installed(r: Result, dump: str, bank: int) -> dict[str, str]:
    """Both environment copies valid, naming bank `bank`, with the records
    of the components written there; the flash holds them."""
    env = env_on_flash(r, dump)
    for slot, part in (("ker", f"ker{bank}"), ("fs", f"fs{bank}")):
        c = component(PARTS, slot)
        same_flash(r.flash(dump, part), CAMERA.flash_layout(c.padded(), part, []), f"{dump}: {part}")
        eq(env.get(part), part_record(part, c.version, len(c.padded()), c.date), f"{dump}: record {part}")
    contains(env["bootargs"], f"ubi.mtd=fs{bank}", f"{dump}: bootargs")
    contains(env["bootcmd"], f"ker{bank}", f"{dump}: bootcmd")
    return env


# The guest's /run is a RAM file system, as on the camera; the tool made its
# folder root's and 0755 there, the lock file root's and 0600.
def test_lock_lives_in_ram(r):
    eq(r.text("run-mount").split()[2], "tmpfs", "file system at /run")
    folder, lock = (line.split(" ", 2) for line in r.text("race/run-folder").splitlines())
    eq(folder, ["755", "0", "directory"], "/run/upfw: mode, owner, kind")
    eq(lock[:2], ["600", "0"], "/run/upfw/lock: mode, owner")
    contains(lock[2], "regular", "/run/upfw/lock: kind")


# Of two installations started together, exactly one installs; the other is
# refused at once (exit status 226, its message, nothing printed on standard
# output): the result log is the first one's, and the camera boots bank 2
# with the records of both written partitions.
def test_two_installations_started_together(r):
    runs = [run_of(r, name) for name in ("race_a", "race_b")]
    eq(sorted(rc for rc, _, _ in runs), [0, 226], "exit statuses")
    winner = next(run for run in runs if run[0] == 0)
    loser = next(run for run in runs if run[0] == 226)
    contains(winner[1], f"Begin update {PKG} \n", "the installation's stdout")
    eq((loser[1], loser[2]), ("", HELD), "the refused run's stdout and stderr")
    eq(r.step("race").log, log_bytes(0, "update success!\n"), "result log")
    check_installed(r, "after_race", 2)
    eq(r.text("race/boots").strip(), "2", "bank the bootloader boots")


# Every setter that raced the installation either set its variable (exit 0)
# or changed nothing and said so (226 after five seconds of tries): the
# first, started as the installation took the lock, was refused, and the
# late one waited for the lock and set its variable. The installation's
# records and bank switch are there beside the setters' values, and both
# copies are valid.
def test_setters_racing_an_installation(r):
    rc, _, err = run_of(r, "setter_install")
    eq(rc, 0, f"installation's exit status ({err[-500:]})")
    eq(r.step("setters").log, log_bytes(0, "update success!\n"), "result log")
    env = check_installed(r, "after_setters", 1)
    before = dict(factory_env())
    outcomes = []
    for step, (options, name, value) in [(f"setter_{i}", s) for i, s in enumerate(SETTERS)] + [("setter_late", LATE)]:
        rc, out, err = run_of(r, step)
        if rc == 0:
            eq((out, err), ("", ""), f"{options}: output")
            eq(env.get(name), value, f"{options}: {name} set")
        else:
            eq((rc, out, err), (226, "", HELD_AFTER_WAIT), f"{options}: refusal")
            eq(env.get(name), before.get(name), f"{options}: {name} as it was")
        outcomes.append(rc)
    print(f"    setters: {outcomes.count(0)} set, {outcomes.count(226)} refused")
    eq((outcomes[0], outcomes[-1]), (226, 0), "the first setter and the late one")
    eq(r.text("setters/boots").strip(), "1", "bank the bootloader boots")


# The kernel took the killed installation's lock away with it: the next
# installation takes it at once and installs.
def test_killed_run_leaves_the_lock_free(r):
    eq(r.step("killed").rc, 137, "killed installation's exit status (SIGKILL)")
    contains(r.text("killed-list"), "killed", "the tracer killed it")
    s = r.step("after_kill")
    step_ok(s)
    eq(s.log, log_bytes(0, "update success!\n"), "result log")
    check_installed(r, "after_kill", 2)
