/*
 * Decides which pages of a partition are usable by querying its erase blocks. The count scans from
 * offset zero, while a walk alternates skipping and advancing on a PageWalk its caller owns.
 */
#include "install/nand_common.h"

#include <cstdio>

namespace {

struct PageGeometry {
  uint32_t oobsize;
  uint32_t writesize;
};

constexpr PageGeometry kAcceptedGeometry[] = {{16, 512}, {8, 256}, {64, 2048}, {128, 2048}};

uint64_t block_start_of(uint64_t offset, uint32_t erasesize) { return offset - offset % erasesize; }

}  // namespace

bool nand_geometry_ok(const MtdInfoUser& info) {
  bool known = false;
  for (const PageGeometry& g : kAcceptedGeometry) {
    if (info.oobsize == g.oobsize && info.writesize == g.writesize) known = true;
  }
  // A known geometry has a nonzero writesize, so the modulo never divides by zero.
  return known && info.erasesize != 0 && info.erasesize % info.writesize == 0;
}

MtdError nand_skip_bad_blocks(Platform& p, int fd, const MtdInfoUser& info, PageWalk* walk) {
  uint64_t block = block_start_of(walk->cursor, info.erasesize);
  // Later pages of a block already found good end here without another query.
  while (static_cast<int64_t>(block) != walk->last_asked) {
    walk->last_asked = static_cast<int64_t>(block);
    const MtdBlock answer = mtd_block_bad(p, fd, block);
    if (answer == MtdBlock::kQueryFailed) return MtdError::kBadBlockQuery;
    if (answer == MtdBlock::kGood) break;
    fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n", static_cast<unsigned>(block), 1u,
            static_cast<unsigned>(block));
    // Back to the block's start first: with 0x20000-byte blocks, a cursor at 0x20800 moves to
    // 0x40000, not 0x40800.
    walk->cursor = static_cast<uint32_t>(block);
    nand_advance_cursor(walk, info.erasesize);
    block = block_start_of(walk->cursor, info.erasesize);
  }
  return MtdError::kNone;
}

MtdError nand_count_good_pages(Platform& p, int fd, const MtdInfoUser& info, uint64_t* pages) {
  *pages = 0;
  // The 64-bit offset cannot wrap to 0 when the last step passes 4 GiB.
  for (uint64_t block = 0; block < info.size; block += info.erasesize) {
    const MtdBlock answer = mtd_block_bad(p, fd, block);
    if (answer == MtdBlock::kQueryFailed) return MtdError::kBadBlockQuery;
    if (answer == MtdBlock::kBad) continue;
    const uint64_t usable = info.size - block < info.erasesize ? info.size - block : info.erasesize;
    *pages += usable / info.writesize;
  }
  return MtdError::kNone;
}

void nand_advance_cursor(PageWalk* walk, uint64_t delta) {
  const uint64_t next = static_cast<uint64_t>(walk->cursor) + delta;
  // A wrapped sum would send the walk back over pages already passed.
  walk->cursor = next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
}
