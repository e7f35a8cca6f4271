// The typed forms of the installer's operations, for the update run: the
// entry points in install.h give their numbers through result_code().
#pragma once

#include <cstdint>

#include "install/install.h"

[[nodiscard]] WriteError nand_write(const ComponentSource& source, const PlanEntry* entry,
                                    ProgressReporter* progress = nullptr);
[[nodiscard]] WriteError nand_check_fit(const PlanEntry* entry, uint32_t* page_size);
[[nodiscard]] VerifyError nand_verify(const PlanEntry* entry, uint32_t crc, PartTable* table,
                                      const UpfwBinding* signed_bytes, ProgressReporter* progress = nullptr);
[[nodiscard]] ReleaseError ai_partition_release();
