"""Runs the system tests: boots one virtual camera per test module (several
at once), then checks what each left behind.

    python3 -m tests.system.run [--machine x86-64|arm] [MODULE...]
                            from the repository root; default: every
                            test_*.py beside this file, on the x86-64
                            camera (or VM_MACHINE's)

Each module has scenario() -> Scenario and test_* functions taking the
scenario's Result. Prints one line per test and a closing
"N passed, M failed"; exits 1 when any test failed.
"""

from __future__ import annotations

import concurrent.futures
import importlib
import inspect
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


def main(argv: list[str]) -> int:
    started = time.monotonic()
    args = argv[1:]
    machine_name = None
    if args[:1] == ["--machine"] and len(args) >= 2:
        machine_name = args[1]
        args = args[2:]
    machine = machines.machine(machine_name)
    mods = modules(args)
    scenarios = {short(m): m.scenario() for m in mods}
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
        for test in tests_of(m):
            label = f"{short(m)}.{test.__name__}"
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
