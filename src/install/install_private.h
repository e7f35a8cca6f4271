// The typed forms of the installer's operations, for the update run: the
// entry points in install.h give their numbers through result_code().
#pragma once

#include <cstdint>

#include "install/install.h"

[[nodiscard]] WriteError nand_write(const ComponentSource& source, const PlanEntry* entry,
                                    ProgressReporter* progress = nullptr);
// What the fit test learned of a partition; zero where it did not get that
// far.
struct PartitionFit {
  uint32_t page_size;
  uint64_t needed_pages;
  uint64_t good_pages;
};
[[nodiscard]] WriteError nand_check_fit(const PlanEntry* entry, PartitionFit* fit);
[[nodiscard]] VerifyError nand_verify(const PlanEntry* entry, uint32_t crc, PartTable* table,
                                      const UpfwBinding* signed_bytes, ProgressReporter* progress = nullptr);
[[nodiscard]] ReleaseError ai_partition_release();
