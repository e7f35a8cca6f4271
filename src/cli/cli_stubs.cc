// Placeholders until the command front end lands; each is removed with its real implementation.
#include "cli/cli.h"
int update_main(int, char**) { return 0; }
int parse_command_line(int, char**) { return 0; }
void show_usage() {}
int upfw_log_result(int, const char*) { return -1; }
void list_version_info() {}
int show_info() { return 0; }
int switch_system(uint32_t) { return -1; }
int set_boot_bank(uint32_t) { return -1; }
