"""Trial boots across reboots of the virtual camera, whose model of the
bootloader (scripts/vm/guest/bootbank.c) counts the boots of a bank on trial
and saves the environment as the bootloader does, and runs altbootcmd once
the count exceeds bootlimit. /etc/upfw/trial-boots holds 3.

Cycle 1: install into bank 2, boot it, confirm (--mark-good): it stays, and
no later boot counts. Cycle 2: install into bank 1 and never confirm: boots
1 to 3 start bank 1, the fourth starts bank 2 again with its own boot
arguments, --status says it fell back, --mark-good finishes the fallback
(its own result, in the result log too), and the next installation goes on.
Then kills: the trial installation at each request of its switch write, and
--mark-good at each request of its write, each leaving the environment
wholly before or wholly after."""

import json

from tests.system.camera import eq
from tests.system.flash_faults import (
    BAD,
    FACTORY,
    KILL_PACKAGE,
    PACKAGE,
    install_requests,
    package_files,
    seeds,
)
from vcam.environment import EnvCopy
from vcam.vm import Result, Scenario

TRIAL_FILE = "/etc/upfw/trial-boots"
TRIAL_VARS = ("upgrade_available", "bootcount", "bootlimit", "altbootcmd", "upfw_prevargs", "upfw_prevcmd")
ALT = 'setenv bootargs "${upfw_prevargs}"; run upfw_prevcmd'
FELL_BACK = "The trial of bank 1 failed: 3 boots without confirmation; bank 2 runs and stays.\n"
SWITCH_KILLS = [len(install_requests(KILL_PACKAGE)) - k for k in (3, 2, 1, 0)]
CONFIRM_KILLS = [1, 2, 3, 4, 5]


def scenario() -> Scenario:
    files = package_files("trial_boot", KILL_PACKAGE)
    files[TRIAL_FILE] = b"3\n"
    script = f"""
. /camera/faults.sh
umount /mnt/nand4
busybox rmmod ubi
# boot NAME: one boot as the bootloader makes it; the kernel command line
# becomes the bootargs it boots with.
boot() {{
  mkdir -p $R/$1
  bootbank $R/$1/bootargs >$R/$1/bank 2>$R/$1/err
  umount /proc/cmdline 2>/dev/null
  cp $R/$1/bootargs /tmp/cmdline
  mount -o bind /tmp/cmdline /proc/cmdline
  envdump $1
}}
boot_bank 1
step c1_install update -u {PACKAGE}
envdump c1_install
step c1_pending update --status
step c1_refused update -u {PACKAGE}
step c1_plan update --plan --json {PACKAGE}
step c1_early update --mark-good
boot c1_boot1
step c1_status1 update --status
step c1_confirm update --mark-good
envdump c1_confirmed
boot c1_boot2
boot c1_boot3
step c1_status3 update --status
step c2_install update -u {PACKAGE}
envdump c2_install
for n in 1 2 3 4; do
  boot c2_boot$n
  step c2_status$n update --status
done
step c2_confirm update --mark-good
envdump c2_confirmed
step c2_status update --status
boot c2_boot5
step c2_next update -u {PACKAGE}
envdump c2_next

# The switch write of a trial installation killed at each request.
for n in {" ".join(str(n) for n in SWITCH_KILLS)}; do
  reset_flash
  mkdir -p $R/switch-$n
  step switch-$n killat $R/switch-$n/list $n update -u {PACKAGE}
  envdump switch-$n
done
# The confirmation killed at each request, on a first boot of bank 2.
reset_flash
step pre_confirm update -u {PACKAGE}
boot pre_confirm_boot
dd if=/dev/$(mtd_of env1) of=/tmp/env1 bs=131072 count=2 2>/dev/null
dd if=/dev/$(mtd_of env2) of=/tmp/env2 bs=131072 count=2 2>/dev/null
for n in {" ".join(str(n) for n in CONFIRM_KILLS)}; do
  for p in env1 env2; do
    flash_erase /dev/$(mtd_of $p) 0 2 >/dev/null 2>&1
    dd if=/tmp/$p of=/dev/$(mtd_of $p) bs=131072 2>/dev/null
  done
  mkdir -p $R/confirm-$n
  step confirm-$n killat $R/confirm-$n/list $n update --mark-good
  envdump confirm-$n
done
"""
    return Scenario("trial_boot", script, bad_blocks=BAD, files=files, seeds=seeds(), timeout=1500)


def booted(copy0: EnvCopy, copy1: EnvCopy) -> EnvCopy:
    """The copy the bootloader takes: the valid one, the newer one when both are."""
    if copy0.crc_ok and copy1.crc_ok:
        f0, f1 = copy0.flag, copy1.flag
        if (f0, f1) == (255, 0):
            return copy1
        if (f0, f1) == (0, 255):
            return copy0
        return copy1 if f1 > f0 else copy0
    assert copy0.crc_ok or copy1.crc_ok, "neither environment copy is valid"
    return copy0 if copy0.crc_ok else copy1


def env(r: Result, dump: str) -> dict[str, str]:
    return booted(*r.env(dump)).as_dict()


def status(r: Result, step: str) -> dict:
    s = r.step(step)
    eq(s.rc, 0, f"{step}: exit status")
    return json.loads(s.out)


def boot_of(r: Result, name: str) -> str:
    return r.text(f"{name}/bank").strip()


def no_trial(e: dict[str, str], what: str) -> None:
    eq([v for v in TRIAL_VARS if v in e], [], f"{what}: no trial variable")


# Cycle 1: the installation names bank 2 with its way back in one write;
# while the trial is pending a new installation is refused (-23) and the
# plan shows why; --mark-good before the new bank booted changes nothing.
def test_install_starts_a_trial(r):
    eq(r.step("c1_install").rc, 0, "installation")
    e = env(r, "c1_install")
    eq("ubi.mtd=fs2" in e["bootargs"] and "ker2" in e["bootcmd"], True, "new bank named")
    eq({v: e.get(v) for v in TRIAL_VARS},
       {"upgrade_available": "1", "bootcount": "0", "bootlimit": "3", "altbootcmd": ALT,
        "upfw_prevargs": FACTORY["bootargs"], "upfw_prevcmd": FACTORY["bootcmd"]}, "trial variables")
    d = status(r, "c1_pending")
    eq(d["boot_state"]["state"], "trial", "state after the installation")
    eq((d["boot_state"]["bank"], d["boot_state"]["boot"], d["boot_state"]["limit"]), (2, 0, 3), "trial numbers")
    s = r.step("c1_refused")
    eq(s.rc, 233, "second installation refused")
    eq(s.log[:4], b"-23\n", "result log of the refusal")
    plan = json.loads(r.step("c1_plan").out)
    eq(plan["refused_by"]["check"], "trial_boot", "plan refused by")
    eq(plan["result"], -23, "plan result")
    eq(r.step("c1_early").rc, 0, "early --mark-good")
    eq(env(r, "c1_boot1")["bootcount"], "1", "first boot counted")


# Cycle 1: the first boot starts bank 2 (counted), --mark-good ends the
# trial, and later boots stay on bank 2 without counting.
def test_confirmed_bank_stays(r):
    eq(boot_of(r, "c1_boot1"), "2", "first boot")
    d = status(r, "c1_status1")
    eq((d["boot_state"]["state"], d["boot_state"]["boot"]), ("trial", 1), "status on the first boot")
    s = r.step("c1_confirm")
    eq((s.rc, s.out), (0, "Trial of bank 2 confirmed at boot 1 of 3: it stays.\n"), "confirmation")
    no_trial(env(r, "c1_confirmed"), "confirmed")
    for name in ("c1_boot2", "c1_boot3"):
        eq(boot_of(r, name), "2", name)
        no_trial(env(r, name), name)
    eq(r.env("c1_boot3"), r.env("c1_confirmed"), "boots after the confirmation write nothing")
    eq(status(r, "c1_status3")["boot_state"]["state"], "confirmed", "status")


# Cycle 2: never confirmed, the fourth boot falls back to bank 2 with its
# own boot arguments verbatim; --status says so; --mark-good finishes the
# fallback with -24 (result log too); the next installation goes on.
def test_unconfirmed_bank_falls_back(r):
    eq(r.step("c2_install").rc, 0, "installation into bank 1")
    before = env(r, "c1_confirmed")
    eq([boot_of(r, f"c2_boot{n}") for n in (1, 2, 3, 4)], ["1", "1", "1", "2"], "banks booted")
    eq([env(r, f"c2_boot{n}")["bootcount"] for n in (1, 2, 3, 4)], ["1", "2", "3", "4"], "counts saved")
    eq(r.text("c2_boot4/bootargs"), before["bootargs"] + "\n", "fallback boots the previous bootargs verbatim")
    states = [status(r, f"c2_status{n}")["boot_state"]["state"] for n in (1, 2, 3, 4)]
    eq(states, ["trial", "trial", "trial", "fell_back"], "states")
    d = status(r, "c2_status4")["boot_state"]
    eq((d["bank"], d["boot"], d["limit"]), (1, 4, 3), "fell back numbers")
    s = r.step("c2_confirm")
    eq(s.rc, 232, "fallback finished")
    eq(s.err, FELL_BACK, "message")
    eq(s.log[:4], b"-24\n", "result log code")
    eq(s.log[256:256 + len(FELL_BACK)], FELL_BACK.encode(), "result log text")
    after = env(r, "c2_confirmed")
    no_trial(after, "after the fallback")
    eq((after["bootargs"], after["bootcmd"]), (before["bootargs"], before["bootcmd"]), "bank 2 named again")
    eq(status(r, "c2_status")["boot_state"]["state"], "confirmed", "status after")
    eq(boot_of(r, "c2_boot5"), "2", "next boot")
    eq(r.step("c2_next").rc, 0, "next installation")
    eq(env(r, "c2_next")["bootcount"], "0", "a new trial")


# A kill at each request of the switch write: bank 1 without a trial, or
# bank 2 with its whole way back.
def test_switch_write_kills(r):
    seen = []
    for n in SWITCH_KILLS:
        killed = "killed" in r.text(f"switch-{n}/list")
        e = env(r, f"switch-{n}")
        if "ubi.mtd=fs1" in e["bootargs"]:
            no_trial(e, f"switch-{n}")
            eq("ker1" in e["bootcmd"], True, f"switch-{n}: bootcmd")
            seen.append("old")
        else:
            eq("ker2" in e["bootcmd"], True, f"switch-{n}: bootcmd")
            eq({v: e.get(v) for v in TRIAL_VARS},
               {"upgrade_available": "1", "bootcount": "0", "bootlimit": "3", "altbootcmd": ALT,
                "upfw_prevargs": FACTORY["bootargs"], "upfw_prevcmd": FACTORY["bootcmd"]}, f"switch-{n}: way back")
            seen.append("new")
        eq(killed, True, f"switch-{n}: killed")
    eq("old" in seen and "new" in seen, True, f"both outcomes seen: {seen}")


# A kill at each request of the confirmation's write: the trial whole, or
# ended whole.
def test_confirmation_kills(r):
    before = env(r, "pre_confirm_boot")
    eq(before["bootcount"], "1", "the trial's first boot")
    seen = []
    for n in CONFIRM_KILLS:
        e = env(r, f"confirm-{n}")
        if "upgrade_available" in e:
            eq(e, before, f"confirm-{n}: the trial whole")
            seen.append("old")
        else:
            no_trial(e, f"confirm-{n}")
            eq(dict(e), {k: v for k, v in before.items() if k not in TRIAL_VARS},
               f"confirm-{n}: ended whole")
            seen.append("new")
    eq("killed" in r.text(f"confirm-{CONFIRM_KILLS[-1]}/list"), False, "the last point is past the write")
    eq(seen[0], "old", "killed at the first request")
    eq(seen[-1], "new", "not killed")
