// Page and bad-block rules shared by the NAND writer and the read-back
// verification: both must walk a partition over exactly the same pages.
#pragma once

#include <cstdint>

#include "platform/mtd.h"

// The largest page of any accepted geometry.
constexpr uint32_t kMaxPageSize = 2048;

// No erase block asked about yet in this walk.
constexpr int64_t kNoBlockAsked = -1;

// Where a walk over a partition's pages stands: the writer and the
// verification each keep their own, from the partition's start.
struct PageWalk {
  uint32_t cursor;     // byte offset of the next page
  int64_t last_asked;  // the last erase block asked about, or kNoBlockAsked
};
constexpr PageWalk kPageWalkStart = {0, kNoBlockAsked};

// True for the NAND geometries the board uses: (oobsize, writesize) of
// (16, 512), (8, 256), (64, 2048) or (128, 2048), with an erase block that
// holds a whole number of pages (so block arithmetic cannot divide by zero).
// Nothing on flash.
bool nand_geometry_ok(const MtdInfoUser& info);

// Skips bad erase blocks at the walk's cursor: every block that the cursor
// enters is asked about once per walk (walk->last_asked remembers the last
// one); a bad block moves the cursor to the start of the next block with
// the "Bad block at ..." message. kNone once the cursor stands in a good
// block, or kBadBlockQuery when a query failed. Reads flash only.
[[nodiscard]] MtdError nand_skip_bad_blocks(Platform& p, int fd, const MtdInfoUser& info, PageWalk* walk);

// Counts the pages in the partition's good erase blocks, asking about every
// block. kNone, or kBadBlockQuery when a query failed. Reads flash only.
[[nodiscard]] MtdError nand_count_good_pages(Platform& p, int fd, const MtdInfoUser& info, uint64_t* pages);

// Moves the walk's cursor by delta bytes. The cursor is a 32-bit offset; a
// move past 4 GiB stops at the largest offset, which no partition reaches,
// so "cursor below the partition's size" stays false. Nothing on flash.
void nand_advance_cursor(PageWalk* walk, uint64_t delta);
