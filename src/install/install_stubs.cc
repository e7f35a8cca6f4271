// Placeholders until the installer lands; each is removed with its real implementation.
#include "install/install.h"
int get_mtd_info(MtdDevice*) { return -1; }
int current_fs_index() { return -1; }
int UPFW_run_update(const char*) { return -1; }
int nand_flash_write_file(const char*, const PlanEntry*) { return 2; }
int nand_flash_verify(const PlanEntry*, uint32_t, PartTable*) { return 2; }
int clean_memory() { return 0; }
int release_ai_partition() { return 0; }
int stop_services() { return 0; }
