"""The tool killed (SIGKILL, with every process it started) at chosen flash
requests of one installation: an erase of the kernel partition, a page of
the root filesystem, the first record's write on the other environment
device, and the boot arguments' write on the other device and erase on the
current one; then at every request of one variable change (update -N) and
one bank switch (update -S). scripts/vm/fault-campaign.sh kills at every
request of the installation."""

from tests.system.camera import eq
from tests.system.flash_faults import (
    FACTORY,
    KILL_PACKAGE,
    check_env_kill,
    check_install_kill,
    install_requests,
    kill_scenario,
    kill_script,
    kill_steps,
)

REQUESTS = install_requests(KILL_PACKAGE)


def points() -> list[int]:
    first = REQUESTS.index(("ker2", "erase")) + 1
    page = REQUESTS.index(("fs2", "write")) + 2
    record = REQUESTS.index(("env2", "write")) + 1
    total = len(REQUESTS)
    return sorted([first, page, record, total - 2, total - 1, total + 1])


def scenario():
    script = kill_script(" ".join(str(n) for n in points()))
    return kill_scenario("flash_kills", script, timeout=900)


# The tracer saw exactly the requests of a whole installation when nothing
# was killed, and each kill stopped the run at the request chosen.
def test_requests_counted(r):
    eq(kill_steps(r, "install"), points(), "kill points run")
    kinds = [check_install_kill(r, n) for n in points()]
    eq(kinds, [" ".join(REQUESTS[n - 1]) for n in points()[:-1]] + ["none"], "requests killed")


# After each kill: a valid environment on one bank, the new one only when
# every partition was proved, records only for proved partitions; the
# camera boots that bank and a new installation succeeds.
def test_installation_kills(r):
    for n in points():
        check_install_kill(r, n)


# A kill at any request of `update -N` or `update -S 2` leaves the old
# environment or the new one.
def test_environment_change_kills(r):
    for sweep, name, new in (("name", "sn", "SN-NEW"), ("switch", "bootargs", "")):
        steps = kill_steps(r, sweep)
        eq(steps, [1, 2, 3, 4, 5], f"{sweep}: kill points")
        kinds = [check_env_kill(r, sweep, n, name, FACTORY.get(name, ""), new) for n in steps]
        eq(kinds, ["env2 erase", "env2 write", "env1 erase", "env1 write", "none"], f"{sweep}: requests killed")
