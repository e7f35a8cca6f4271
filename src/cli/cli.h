// The command front end: run sequence, options, result log, displays and
// the bank switch.
#pragma once

#include <cstdint>

// What parse_command_line tells the run sequence.
constexpr int kParseGoOn = 0;          // options done: run the modes
constexpr int kParseFailed = 255;      // an option failed: usage printed, exit status 255
constexpr int kParseRebooting = 256;   // the reboot command is under way: exit status 0

// Runs the whole tool and returns its exit status (0 to 255).
int update_main(int argc, char** argv);

// Reads the options in command-line order, each acting at once, and settles
// the mode flags and the package path. Returns one of the kParse codes.
int parse_command_line(int argc, char** argv);
void show_usage();

// Option values are read as a 32-bit strtoul() with base 0 reads them.
uint32_t option_number(const char* text);

// Writes the two 256-byte records of /mnt/nand/upfw.log and echoes text to
// standard error. 256 on success, -1 on failure (reported with perror).
int upfw_log_result(int code, const char* text);

// The installation's result text for code, with its line end, into the
// 256-byte message buffer.
void update_result_message(int code, char* message);

void list_version_info();
int show_info();

// Switches the boot bank (1 or 2) and reboots. -1 when the index is wrong
// or the boot texts could not be written (then nothing is rebooted);
// otherwise the status of the "reboot" command.
int switch_system(uint32_t index);
int set_boot_bank(uint32_t index);
