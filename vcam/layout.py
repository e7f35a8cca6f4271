"""The camera's flash as the virtual camera simulates it: the NAND chip's
geometry, partition tables in /proc/mtd order (a Layout value; CAMERA is
the virtual camera's), and the contents a partition holds after the
camera's writer put data on it."""

from __future__ import annotations

from dataclasses import dataclass

# The simulated chip: 256 MiB, 2048-byte pages, 64 OOB bytes, 128 KiB blocks.
NAND_ID = "0x20,0xaa,0x00,0x15"
PAGE = 2048
OOB = 64
BLOCK = 128 * 1024


@dataclass(frozen=True)
class Layout:
    """A partition table: the partitions in /proc/mtd order with their sizes
    in erase blocks, and where each lies on the chip."""
    partitions: tuple[tuple[str, int], ...]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(name for name, _ in self.partitions)

    def partition_index(self, name: str) -> int:
        return self.names.index(name)

    def partition_offset_blocks(self, name: str) -> int:
        return sum(blocks for _, blocks in self.partitions[: self.partition_index(name)])

    def partition_blocks(self, name: str) -> int:
        return self.partitions[self.partition_index(name)][1]

    def partition_size(self, name: str) -> int:
        return self.partition_blocks(name) * BLOCK

    def mtd(self, name: str) -> str:
        return f"mtd{self.partition_index(name)}"

    def mtd_table(self) -> str:
        """The camera's /proc/mtd, in the kernel's format."""
        lines = ["dev:    size   erasesize  name"]
        for i, (name, blocks) in enumerate(self.partitions):
            lines.append(f'mtd{i}: {blocks * BLOCK:08x} {BLOCK:08x} "{name}"')
        return "\n".join(lines) + "\n"

    def flash_layout(self, data: bytes, partition: str, bad_blocks: list[int]) -> bytes:
        """What a partition holds after the camera's writer put data on it:
        pages from the start, bad blocks skipped, everything else erased (bad
        blocks were never written)."""
        size = self.partition_size(partition)
        out = bytearray(b"\xff" * size)
        pos = 0
        block = 0
        while pos < len(data):
            if block in bad_blocks:
                block += 1
                continue
            chunk = data[pos:pos + BLOCK]
            out[block * BLOCK:block * BLOCK + len(chunk)] = chunk
            pos += BLOCK
            block += 1
        return bytes(out)


# The virtual camera's partitions in /proc/mtd order with their sizes in
# erase blocks. env1 and env2 must be mtd1 and mtd2; the tool erases 0x80000
# bytes (4 blocks) at their start, so they get 8. The rest of the chip
# becomes one more kernel partition that the camera's table does not list.
CAMERA = Layout((
    ("uboot", 4), ("env1", 8), ("env2", 8), ("ker1", 16), ("ker2", 16),
    ("fs1", 24), ("fs2", 24), ("cfg", 4), ("oem", 4), ("rsd", 4), ("ai", 16),
))
AI_UBI_DEVICE = 1  # the AI partition is attached as UBI device 1, as on the camera


def pattern(tag: str, size: int) -> bytes:
    """Component bytes that tell every page apart and compress well: each
    page repeats its tag and page number."""
    out = bytearray()
    page = 0
    while len(out) < size:
        unit = f"{tag} page {page:05d} ".encode()
        out += (unit * (PAGE // len(unit) + 1))[:PAGE]
        page += 1
    return bytes(out[:size])


def first_difference(a: bytes, b: bytes) -> str:
    if a == b:
        return "equal"
    if len(a) != len(b):
        return f"lengths {len(a)} and {len(b)}"
    i = next(i for i in range(len(a)) if a[i] != b[i])
    return (f"first difference at 0x{i:x} (block {i // BLOCK}, page {i % BLOCK // PAGE}): "
            f"{a[i:i + 24]!r} != {b[i:i + 24]!r}")
