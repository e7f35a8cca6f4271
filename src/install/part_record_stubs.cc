// Placeholders until the partition records land; each is removed with its real implementation.
#include "install/part_record.h"
int flprog_get_part_table(PartTable*) { return 0; }
int part_record_parse(const char*, PartRecord*) { return 0; }
int part_record_write(const PartRecord*) { return -1; }
int boot_args_write(const PartTable*) { return -1; }
