"""nandsim failing an erase, a program in the middle of a block, a read
(wrong bytes without an error) and the current environment device's
program of the boot arguments, and bit flips that ECC corrects: each on a
fresh chip with the factory flash, then the flash moved onto a healthy chip
and installed again. scripts/vm/fault-campaign.sh runs every fault of
flash_faults.FAULTS."""

from tests.system.flash_faults import FAULTS, SUBSET_FAULTS, check_fault, fault_scenario

CASES = [f for f in FAULTS if f.name in SUBSET_FAULTS]


def scenario():
    return fault_scenario("flash_faults", CASES)


# For each fault: the result code, log and messages; the environment the
# bootloader takes names the old bank unless every partition was written
# and proved, and it is the bank the exit status promises; records changed
# only for proved partitions; a second installation on a healthy chip
# succeeds and the camera boots the new bank.
def _check(fault):
    def test(r):
        check_fault(r, fault)
    test.__name__ = "test_" + fault.name.replace("-", "_")
    return test


for _fault in CASES:
    globals()[_check(_fault).__name__] = _check(_fault)
