#!/usr/bin/env python3
"""Runs the system tests: boots one virtual camera per test module (several
at once), then checks what each left behind.

    run.py [--machine x86-64|arm] [MODULE...]
                            default: every test_*.py beside this file, on
                            the x86-64 camera (or VM_MACHINE's)

Each module has scenario() -> vcam.Scenario and test_* functions taking the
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

sys.dont_write_bytecode = True
import camera  # noqa: E402
from camera import vcam  # noqa: E402


def modules(names: list[str]) -> list:
    if not names:
        names = sorted(f[:-3] for f in os.listdir(HERE) if f.startswith("test_") and f.endswith(".py"))
    return [importlib.import_module(n.removesuffix(".py")) for n in names]


def tests_of(module) -> list:
    found = [f for name, f in inspect.getmembers(module, inspect.isfunction)
             if name.startswith("test_") and f.__module__ == module.__name__]
    return sorted(found, key=lambda f: f.__code__.co_firstlineno)


def main(argv: list[str]) -> int:
    started = time.monotonic()
    args = argv[1:]
    if args[:1] == ["--machine"] and len(args) >= 2:
        vcam.use_machine(args[1])
        args = args[2:]
    mods = modules(args)
    scenarios = {m.__name__: m.scenario() for m in mods}
    parallel = int(os.environ.get("VM_PARALLEL", "3"))
    results: dict[str, vcam.Result] = {}
    # VM_REUSE=1 checks the results of the last boots again without booting.
    boot = vcam.run if os.environ.get("VM_REUSE") != "1" else (lambda s: vcam.last_result(s.name))
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = {pool.submit(boot, s): name for name, s in scenarios.items()}
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            results[futures[f]] = r
            state = "ok" if r.ok else f"FAILED: {r.problem}"
            print(f"boot {r.name}: {r.seconds:.0f} s, {state}", flush=True)
    passed = failed = 0
    for m in mods:
        r = results[m.__name__]
        if not r.ok:
            print(f"--- console of {r.name} (last lines):\n" + "\n".join(r.console.splitlines()[-40:]))
        for test in tests_of(m):
            label = f"{m.__name__}.{test.__name__}"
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
    print(f"system tests on the {vcam.MACHINE.name} camera took {time.monotonic() - started:.0f} s; "
          f"runs kept in {vcam.runs_dir()}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    _ = camera
    sys.exit(main(sys.argv))
