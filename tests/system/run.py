"""Runs the system tests: boots one virtual camera per test module (several
at once), then checks what each left behind.

    python3 -m tests.system.run [--machine x86-64|arm] [--progress] [MODULE...]
                            from the repository root; default: every
                            test_*.py beside this file, on the x86-64
                            camera (or VM_MACHINE's)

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

from vcam import machines
from vcam.vm import Result, last_result, run

HERE = os.path.dirname(os.path.abspath(__file__))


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


def main(argv: list[str]) -> int:
    started = time.monotonic()
    args = argv[1:]
    machine_name = None
    if args[:1] == ["--machine"] and len(args) >= 2:
        machine_name = args[1]
        args = args[2:]
    machine = machines.machine(machine_name)
    progress = args[:1] == ["--progress"]
    if progress:
        args = args[1:]
    mods = modules(args)
    scenarios = {short(m): m.scenario() for m in mods}
    for s in scenarios.values():
        s.progress = progress
    parallel = int(os.environ.get("VM_PARALLEL", "3"))
    results: dict[str, Result] = {}
    # VM_REUSE=1 checks the results of the last boots again without booting.
    boot = last_result if os.environ.get("VM_REUSE") == "1" else run
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = {pool.submit(boot, machine, s): name for name, s in scenarios.items()}
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            results[futures[f]] = r
            state = "ok" if r.ok else f"FAILED: {r.problem}"
            print(f"boot {r.name}: {r.seconds:.0f} s, {state}", flush=True)
    passed = failed = 0
    for m in mods:
        r = results[short(m)]
        if not r.ok:
            print(f"--- console of {r.name} (last lines):\n" + "\n".join(r.console.splitlines()[-40:]))
        tests = tests_of(m) + ([progress_matches_log] if progress else [])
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
    print(f"system tests on the {machine.name} camera took {time.monotonic() - started:.0f} s; "
          f"runs kept in {machine.runs_dir()}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
