// Partition records and boot arguments kept in the boot environment.
#pragma once

#include <cstdint>

#include "common/words.h"

struct PartRecord {
  char name[32];
  uint32_t size;
  uint32_t ver;
  uint32_t date;
};

struct PartTable {
  PartRecord records[kPartCount];
  char bootargs[512];
  char bootcmd[512];
};

int flprog_get_part_table(PartTable* table);
int part_record_parse(const char* text, PartRecord* record);
int part_record_write(const PartRecord* record);
int boot_args_write(const PartTable* table);
