"""Runs the system tests: boots one virtual camera per test module (several
at once), then checks what each left behind.

    python3 -m tests.system.run [--machine x86-64|arm] [--progress] [MODULE...]
                            from the repository root; default: every
                            test_*.py beside this file, on the x86-64
                            camera (or VM_MACHINE's)
    python3 -m tests.system.run --suite MACHINE[:progress] [--suite ...] [MODULE...]
                            several suites (a machine, with or without
                            --progress) in one pool of boots: each suite's
                            tests and closing line as if run alone, then
                            the total

The boots start longest first (BOOT_SECONDS), so that the long ones do
not run alone at the end while a processor idles.

Each module has scenario() -> Scenario and test_* functions taking the
scenario's Result. Prints one line per test and a closing
"N passed, M failed"; exits 1 when any test failed.

--progress runs every `update` of every scenario with
"--progress /tmp/update-progress.json" added (scripts/vm/guest/progress.c):
the tests must pass unchanged, since the option changes nothing else the
tool prints, writes or flashes; and every step whose progress document
ended must have ended with the result log's code and text (checked as
one more test per module, "progress").
"""

from __future__ import annotations

import concurrent.futures
import importlib
import inspect
import json
import os
import sys
import time
import traceback
from dataclasses import dataclass

from vcam import machines
from vcam.vm import Result, Scenario, last_result, run

HERE = os.path.dirname(os.path.abspath(__file__))

# How long each module's boot takes on the x86-64 camera, in seconds (three
# cameras at a time on two processors, 2026-12-18); the ARM camera takes
# about ARM_SLOWER times as long. Only the order of the boots follows from
# these: the longest start first. A module not listed counts as DEFAULT_SECONDS.
BOOT_SECONDS = {
    "test_flash_kills": 68, "test_ai_release": 51, "test_trial_boot": 50, "test_progress_place": 49,
    "test_flash_faults": 48, "test_signing": 47, "test_writer_lock": 36, "test_installation": 30,
    "test_plan": 25, "test_version_floor": 24, "test_signed_bytes": 22, "test_package_change": 20,
    "test_fresh_camera": 17, "test_single_faults": 17, "test_unfinished_runs": 17,
}
DEFAULT_SECONDS = 30
ARM_SLOWER = 1.5


def modules(names: list[str]) -> list:
    """The test modules NAMES (test_x, test_x.py or tests/system/test_x.py)."""
    if not names:
        names = sorted(f for f in os.listdir(HERE) if f.startswith("test_") and f.endswith(".py"))
    return [importlib.import_module(f"{__package__}.{os.path.basename(n).removesuffix('.py')}") for n in names]


def short(module) -> str:
    return module.__name__.rsplit(".", 1)[-1]


def tests_of(module) -> list:
    found = [f for name, f in inspect.getmembers(module, inspect.isfunction)
             if name.startswith("test_") and f.__module__ == module.__name__]
    return sorted(found, key=lambda f: f.__code__.co_firstlineno)


def progress_matches_log(r: Result) -> None:
    """Every step's final progress document carries its result log's code
    and text; a document still "running" belongs to a run that was killed
    or that wrote no log. (A module that never installs leaves none.)"""
    # A step's own document is STEP/progress.json; files a scenario saved
    # (STEP/files/...) may carry that name too and are not steps.
    steps = sorted({path.split("/", 1)[0] for path in r.files
                    if path.count("/") == 1 and path.endswith("/progress.json")})
    for step in steps:
        doc = json.loads(r.files[f"{step}/progress.json"])
        log = r.files.get(f"{step}/upfw.log")
        if doc["state"] == "running":
            continue
        if log is None or doc["message"] is None:
            if doc["message"] is not None:
                raise AssertionError(f"{step}: the progress ended with a message but there is no log: {doc}")
            continue
        code = int(log[:256].split(b"\0", 1)[0])
        text = log[256:].split(b"\0", 1)[0].decode("latin-1")
        if (doc["result"], doc["message"], doc["state"]) != (code, text, "done" if code == 0 else "failed"):
            raise AssertionError(f"{step}: progress {doc} against the log's {code} {text!r}")


@dataclass(frozen=True)
class Suite:
    """One way of running every module: a machine, with or without the
    progress switch."""
    machine: machines.Machine
    progress: bool

    @property
    def label(self) -> str:
        return f"{self.machine.name} camera" + (" with --progress" if self.progress else "")


def expected_seconds(suite: Suite, module: str) -> float:
    seconds = BOOT_SECONDS.get(module, DEFAULT_SECONDS)
    return seconds * (ARM_SLOWER if suite.machine.name == "arm" else 1.0)


def parse_suite(text: str) -> Suite:
    name, _, switch = text.partition(":")
    if switch not in ("", "progress"):
        raise SystemExit(f"system tests: unknown suite {text!r} (MACHINE or MACHINE:progress)")
    return Suite(machines.machine(name), switch == "progress")


def report(suite: Suite, mods: list, results: dict[str, Result]) -> tuple[int, int]:
    """Checks what each module's boot left; prints a line per test."""
    passed = failed = 0
    for m in mods:
        r = results[short(m)]
        if not r.ok:
            print(f"--- console of {r.name} (last lines):\n" + "\n".join(r.console.splitlines()[-40:]))
        tests = tests_of(m) + ([progress_matches_log] if suite.progress else [])
        for test in tests:
            label = f"{short(m)}.{'progress' if test is progress_matches_log else test.__name__}"
            try:
                if not r.ok:
                    raise AssertionError(f"the virtual camera failed: {r.problem}")
                test(r)
            except Exception as e:  # a failed check or a fault in the check itself
                failed += 1
                detail = str(e) if isinstance(e, AssertionError) else traceback.format_exc()
                print(f"FAIL {label}\n    " + detail.replace("\n", "\n    "))
            else:
                passed += 1
                print(f"PASS {label}")
    return passed, failed


def main(argv: list[str]) -> int:
    started = time.monotonic()
    args = argv[1:]
    suites: list[Suite] = []
    while args[:1] == ["--suite"] and len(args) >= 2:
        suites.append(parse_suite(args[1]))
        args = args[2:]
    if not suites:
        machine_name = None
        if args[:1] == ["--machine"] and len(args) >= 2:
            machine_name = args[1]
            args = args[2:]
        progress = args[:1] == ["--progress"]
        if progress:
            args = args[1:]
        suites = [Suite(machines.machine(machine_name), progress)]
    mods = modules(args)
    # A suite's scenarios; a second suite on the same machine keeps its
    # boots in runs of their own (NAME.progress).
    jobs: list[tuple[int, str, Scenario]] = []
    for i, suite in enumerate(suites):
        for m in mods:
            s = m.scenario()
            s.progress = suite.progress
            if suite.progress and any(not t.progress and t.machine == suite.machine for t in suites):
                s.name += ".progress"
            jobs.append((i, short(m), s))
    parallel = int(os.environ.get("VM_PARALLEL", "3"))
    results: list[dict[str, Result]] = [{} for _ in suites]
    # VM_REUSE=1 checks the results of the last boots again without booting.
    boot = last_result if os.environ.get("VM_REUSE") == "1" else run
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = {pool.submit(boot, suites[i].machine, s): (i, name)
                   for i, name, s in sorted(jobs, key=lambda job: -expected_seconds(suites[job[0]], job[1]))}
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            i, name = futures[f]
            results[i][name] = r
            state = "ok" if r.ok else f"FAILED: {r.problem}"
            where = f" ({suites[i].label})" if len(suites) > 1 else ""
            print(f"boot {r.name}{where}: {r.seconds:.0f} s, {state}", flush=True)
    total_failed = 0
    for i, suite in enumerate(suites):
        if len(suites) > 1:
            print(f"--- system tests on the {suite.label}")
        passed, failed = report(suite, mods, results[i])
        total_failed += failed
        print(f"system tests on the {suite.machine.name} camera took {time.monotonic() - started:.0f} s; "
              f"runs kept in {suite.machine.runs_dir()}")
        print(f"{passed} passed, {failed} failed")
    return 1 if total_failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
