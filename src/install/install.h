// The firmware installer: MTD discovery, the update run, the NAND writer,
// the read-back verification and the release of the AI partition.
#pragma once

#include <cstdint>

#include "common/words.h"
#include "install/part_record.h"
#include "package/upfw.h"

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

// Where the writer takes a component's bytes from: the run's package,
// read page by page at the entry's offset, or, when image is set, a copy of
// the component in memory (entry->size bytes from its start) that the
// caller has proved.
struct ComponentSource {
  int package_fd;
  const uint8_t* image;
};

int get_mtd_info(MtdDevice* devices);  // kPartCount entries
int current_fs_index();
// Installs the run's package; the path form opens it for the call alone.
int UPFW_run_update(const UpfwPackage* package);
int UPFW_run_update(const char* path);
int nand_flash_write_file(const ComponentSource& source, const PlanEntry* entry);
// The writer's checks that come before its erase: the partition's device
// opens, its geometry is accepted and its good pages hold the component.
// 0, or the code and messages the writer would give for them (2, 3, 4, 7, 8).
int nand_flash_check_fit(const PlanEntry* entry);
int nand_flash_verify(const PlanEntry* entry, uint32_t crc, PartTable* table);
int clean_memory();
int release_ai_partition();
int stop_services();
