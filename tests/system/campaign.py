"""The whole fault campaign on the virtual camera: every nandsim fault of
flash_faults.FAULTS, and the tool killed at every flash request of one
installation, one variable change (update -N) and one bank switch
(update -S), and at every request of a trial installation's switch write
and of the confirmation's write (tests/system/test_trial_boot.py).
Several cameras share the work; each outcome is checked as in
the system tests, and a table counts fault and kill points per partition
and kind.

    python3 -m tests.system.campaign     (from the repository root;
                                         scripts/vm/fault-campaign.sh builds first)

VM_PARALLEL (default 2) bounds the cameras running at once; CAMPAIGN_KILL_VMS
(default 2) splits the kill points between that many cameras.
"""

from __future__ import annotations

import collections
import concurrent.futures
import os
import sys
import time

from tests.system import flash_faults as ff
from tests.system import test_trial_boot as trial
from vcam import machines
from vcam.vm import Result, last_result, run

FAULT_VMS = 2


def main() -> int:
    started = time.monotonic()
    machine = machines.machine()
    parallel = int(os.environ.get("VM_PARALLEL", "2"))
    kill_vms = int(os.environ.get("CAMPAIGN_KILL_VMS", "2"))
    fault_groups = [ff.FAULTS[i::FAULT_VMS] for i in range(FAULT_VMS)]
    per_vm = len(ff.install_requests(ff.KILL_PACKAGE)) // kill_vms + 1
    scenarios = [ff.fault_scenario(f"campaign_faults_{i}", g) for i, g in enumerate(fault_groups)]
    scenarios += [ff.kill_scenario(f"campaign_kills_{i}", ff.kill_script(None, i + 1, kill_vms, env_changes=i == 0),
                                   timeout=300 + 30 * per_vm) for i in range(kill_vms)]
    scenarios.append(trial.scenario())
    boot = last_result if os.environ.get("VM_REUSE") == "1" else run
    results: dict[str, Result] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = {pool.submit(boot, machine, s): s.name for s in scenarios}
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            results[futures[f]] = r
            print(f"boot {r.name}: {r.seconds:.0f} s, {'ok' if r.ok else 'FAILED: ' + r.problem}", flush=True)

    failures: list[str] = []
    faults = collections.Counter()
    kills = collections.Counter()

    def check(label: str, fn, *args):
        try:
            return fn(*args)
        except AssertionError as e:
            failures.append(f"{label}: {e}")
            return None

    for i, group in enumerate(fault_groups):
        r = results[f"campaign_faults_{i}"]
        if not r.ok:
            failures.append(f"campaign_faults_{i}: {r.problem}")
            continue
        for fault in group:
            if check(fault.name, ff.check_fault, r, fault) is None:
                kind, _, where = fault.name.partition("-")
                faults[(where or "chip", kind)] += 1

    total = len(ff.install_requests(ff.KILL_PACKAGE))
    seen: list[int] = []
    for i in range(kill_vms):
        r = results[f"campaign_kills_{i}"]
        if not r.ok:
            failures.append(f"campaign_kills_{i}: {r.problem}")
            continue
        for n in ff.kill_steps(r, "install"):
            seen.append(n)
            killed = check(f"install kill {n}", ff.check_install_kill, r, n)
            if killed and killed != "none":
                kills[tuple(killed.split())] += 1
        if i == 0:
            for sweep, name, new in (("name", "sn", "SN-NEW"), ("switch", "bootargs", "")):
                for n in ff.kill_steps(r, sweep):
                    killed = check(f"{sweep} kill {n}", ff.check_env_kill, r, sweep, n, name,
                                   ff.FACTORY.get(name, ""), new)
                    if killed and killed != "none":
                        kills[(f"{sweep}: {killed.split()[0]}", killed.split()[1])] += 1
    r = results["trial_boot"]
    if not r.ok:
        failures.append(f"trial_boot: {r.problem}")
    else:
        for label, fn, points in (("trial switch", trial.test_switch_write_kills, trial.SWITCH_KILLS),
                                  ("trial confirmation", trial.test_confirmation_kills, trial.CONFIRM_KILLS)):
            if check(f"{label} kills", fn, r) is None:
                kills[(label, "env")] += len(points)
    missing = sorted(set(range(1, total + 2)) - set(seen))
    if missing:
        failures.append(f"install kill points never run: {missing}")

    print("\nfault points (nandsim) passed, per partition and kind:")
    for (where, kind), count in sorted(faults.items()):
        print(f"  {where:8} {kind:10} {count}")
    print(f"  total {sum(faults.values())} of {len(ff.FAULTS)}")
    print("\nkill points passed, per partition and request:")
    for (where, kind), count in sorted(kills.items()):
        print(f"  {where:14} {kind:6} {count}")
    print(f"  total {sum(kills.values())} (installation: {total} requests)")
    for f in failures:
        print("FAIL " + f.replace("\n", "\n    "))
    print(f"campaign took {time.monotonic() - started:.0f} s; runs kept in {machine.runs_dir()}")
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
