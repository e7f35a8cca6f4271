// The command front end: run sequence, options, result log, displays and
// the bank switch.
#pragma once

#include <cstdint>

// Runs the whole tool and returns its exit status (0 to 255).
int update_main(int argc, char** argv);

int parse_command_line(int argc, char** argv);
void show_usage();
int upfw_log_result(int code, const char* text);
void list_version_info();
int show_info();
int switch_system(uint32_t index);
int set_boot_bank(uint32_t index);
