"""The virtual camera: a QEMU machine running the Debian kernel with a
simulated NAND chip (nandsim) partitioned like the camera, booted from an
initramfs that holds busybox, the production `update` and the camera's other
programs or their stand-ins.

Two machines: "x86-64" (the host's build on Debian's amd64 kernel) and "arm"
(the camera's own static armhf `update` on Debian's armmp kernel, QEMU's virt
board). The entry point chooses the machine (--machine or VM_MACHINE) once
with machines.machine() and passes the Machine value to what builds or boots
a camera; everything else, scenarios included, is the same on both. A
partition table is a Layout value: layout.CAMERA for the virtual camera,
carried by each Scenario (the installation benchmark's has larger banks).

Host side only (Python 3 standard library). It builds the initramfs, boots
scenarios, and reads back what a scenario left: the tool's output, exit
statuses, the result log and raw dumps of the MTD partitions, which the guest
reads through the kernel's own /dev/mtdN devices.

A scenario is a shell script run by the guest's /init (scripts/vm/guest/init)
with the helpers of scripts/vm/guest/camera-lib.sh, plus the files it needs
(packages, flash seeds, steering files). Scenario archives are appended to the
base initramfs, which the kernel unpacks one after the other.

The modules, each importing only those above it:

    layout       the NAND chip, the partition table, partition contents
    environment  the redundant environment copies and the record words
    factory      the camera as it leaves the factory
    machines     the x86-64 and ARM machines, their kernels and programs
    initramfs    the base initramfs (newc archive writer included)
    vm           scenarios, booting, the results the guest sends back
    packages     upgrade packages made with mkupfw, damaged or signed

The package lives at the repository root: tests and benchmarks import it by
its name (`from vcam.vm import Scenario`), and everything runs from there
with `python3 -m`, e.g. `python3 -m vcam initramfs` (see __main__).
"""
