// Page and bad-block rules shared by the NAND writer and the read-back
// verification: both must walk a partition over exactly the same pages.
#pragma once

#include <cstdint>

#include "platform/mtd.h"

// The largest page of any accepted geometry.
constexpr uint32_t kMaxPageSize = 2048;

// No erase block asked about yet in this call.
constexpr int64_t kNoBlockAsked = -1;

// True for the NAND geometries the board uses: (oobsize, writesize) of
// (16, 512), (8, 256), (64, 2048) or (128, 2048), with an erase block that
// holds a whole number of pages (so block arithmetic cannot divide by zero).
bool nand_geometry_ok(const MtdInfoUser& info);

// Skips bad erase blocks at the shared write cursor: every block that the
// cursor enters is asked about once per call (*last_asked remembers the
// last one); a bad block moves the cursor to the start of the next block
// with the "Bad block at ..." message. Returns 0 once the cursor stands in
// a good block, or the negative answer of a failed query.
int nand_skip_bad_blocks(int fd, const MtdInfoUser& info, int64_t* last_asked);

// Counts the pages in the partition's good erase blocks, asking about every
// block. Returns 0, or the negative answer of a failed query.
int nand_count_good_pages(int fd, const MtdInfoUser& info, uint64_t* pages);

// Moves the shared write cursor by delta bytes. The cursor is a 32-bit
// offset; a move past 4 GiB stops at the largest offset, which no
// partition reaches, so "cursor below the partition's size" stays false.
void nand_advance_cursor(uint64_t delta);
