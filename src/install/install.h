// The firmware installer: MTD discovery, the update run, the NAND writer,
// the read-back verification and the release of the AI partition.
#pragma once

#include <cstdint>

#include "common/words.h"
#include "install/part_record.h"

struct MtdDevice {
  char dev[32];
  char name[32];
};

struct PlanEntry {
  char dev[32];
  char name[32];
  uint32_t offset;
  uint32_t size;
  uint32_t flag;
  uint32_t addr;
  uint32_t version;
  uint32_t date;
};

int get_mtd_info(MtdDevice* devices);  // kPartCount entries
int current_fs_index();
int UPFW_run_update(const char* path);
int nand_flash_write_file(const char* path, const PlanEntry* entry);
int nand_flash_verify(const PlanEntry* entry, uint32_t crc, PartTable* table);
int clean_memory();
int release_ai_partition();
int stop_services();
