// The command front end: run sequence, options, the run's message table,
// displays and the bank switch. The top of the tool: nothing below includes
// this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/message.h"
#include "common/scoped.h"
#include "env/env.h"

class Platform;

constexpr char kDefaultPackagePath[] = "/dev/shm/updateFM.bin";
// The longest package path is one character shorter: a longer one is
// refused, never cut.
constexpr size_t kPackagePathSize = 128;

// What the command line asks of the run: the modes and the package they
// read. update_main owns it and hands it to the modes.
struct CommandLine {
  bool install;
  bool extract;
  bool list;
  bool plan;       // --plan: everything before the first erase, nothing written
  bool plan_json;  // --json: the plan's report as one JSON document on standard output
  bool mark_good;  // --mark-good: confirm a trial boot before the modes run
  char package_path[kPackagePathSize];
  const char* progress_path;  // --progress FILE (the argument's own text), or nullptr
};

// What parse_command_line tells the run sequence.
enum class ParseResult {
  kGoOn,       // options done: run the modes
  kFailed,     // an option failed: usage printed, exit status 255
  kRebooting,  // the reboot command is under way: exit status 0
};
constexpr int kParseGoOn = 0;
constexpr int kParseFailed = 255;
constexpr int kParseRebooting = 256;
// The number of a parse result (one of the kParse codes).
[[nodiscard]] int result_code(ParseResult result);

// The command line as parse_command_line leaves it: the result and, for
// kGoOn, what the run is to do.
struct ParsedCommandLine {
  ParseResult result;
  CommandLine line;
};

// Runs the whole tool on argv through platform p and returns its exit
// status (0 to 255): the low 8 bits of the result code that the result log
// holds. The run's environment is made here, with p, and passed to every
// step. Changes on flash what the options and modes change: environment
// variables, the inactive bank's partitions, uboot and the AI partition
// (-u).
int update_main(Platform& p, int argc, char** argv);

// One option as the command line gives it: its code (the short letter or
// the long option's code) with its argument (argv's own text, or nullptr),
// or '?' for an option that getopt_long refused.
struct OptionAction {
  int code;
  const char* value;
};

// Every option of a command line read in argv order, none carried out yet.
// The actions stop at the first option refused (it is the last one kept):
// nothing behind it ever acts. What the plan's check needs is noted over
// the whole command line, behind a refused option too.
struct ParsedOptions {
  MallocPtr<OptionAction> actions;
  int count;
  bool read;         // false: no memory for the list (nothing else is known)
  bool plan;         // --plan anywhere
  bool json;         // --json anywhere
  bool takes_value;  // an option that takes a value, anywhere
  bool mark_good;    // --mark-good anywhere
  // What getopt_long said about the refused option, said again when the
  // run reaches that option (nullptr when it said nothing or none was
  // refused).
  MallocPtr<char> refusal_said;
  int operands;  // where the operands start once the options are read (getopt_long's optind)
};

// Reads every option of argv into a list of actions, in command-line
// order, without carrying any out; getopt_long's diagnostic for a refused
// option is kept for its turn. Nothing on flash, nothing printed.
[[nodiscard]] ParsedOptions parse_command_line(int argc, char** argv);
// Carries out the options of parsed in command-line order on env (loaded,
// or every setter fails) and settles the modes and the package path (no
// mode, the default path, unless the command line names them). --plan
// beside an option that takes a value or beside --mark-good, and --json
// without --plan, are
// refused (usage, kFailed) before any option acts. A failed setter is
// reported and the options behind it still act; a refused option ends the
// reading (usage, kFailed), and a reboot that was started ends the run
// (kRebooting): what earlier options did stays done. Changes the
// environment copies on flash for every setter option, and the boot texts
// for --system.
[[nodiscard]] ParsedCommandLine apply_options(EnvStore& env, const ParsedOptions& parsed, int argc, char** argv);
// What a command line may change, from its list before any option acts.
enum class RunWrites {
  kNothing,   // displays, listing, plan, usage: no lock
  kSettings,  // setters and the bank switch: waits a few seconds for the lock
  kPackage,   // installation or extraction (setters beside them or not): refused at once while it is held
};
// Nothing on flash.
[[nodiscard]] RunWrites run_writes(const ParsedOptions& parsed);

// Prints the usage text to standard output. Nothing on flash.
void show_usage();
// The long options as getopt_long takes them, ended by an entry of zeros:
// the usage text's 25, then --progress, --status, --plan, --json and
// --mark-good (which the usage text does not list, so that it stays as it
// was). Nothing on flash.
const struct option* update_long_options();

// Option values are read as a 32-bit strtoul() with base 0 reads them.
// Nothing on flash.
uint32_t option_number(const char* text);

// The installation's result text for code, with its line end, into message
// (kMessageSize bytes). Nothing on flash.
void update_result_message(int code, char* message);

// --version: the tool's version and the installed partition records, from
// the loaded environment. Nothing on flash.
void list_version_info(const EnvStore& env);
// --show: the records with their sizes, /proc/mtd and every environment
// entry. 0, or the negative result of hs_printenv. Nothing on flash.
int show_info(const EnvStore& env);

// Switches the boot bank (1 or 2) and reboots. -1 when the index is wrong
// or the boot texts could not be written (then nothing is rebooted);
// otherwise the status of the "reboot" command. Changes bootargs and
// bootcmd in both environment copies on flash.
int switch_system(EnvStore& env, uint32_t index);
// Puts the bank digit into the boot texts and writes them with one
// environment write. 0, or -1 (wrong index, no "ker" in bootcmd, a text too
// long, the write failed, or, on a camera that trusts keys, the bank is
// named in upfw_unproved (part_record.h); nothing written then). Changes bootargs and
// bootcmd in both environment copies on flash.
int set_boot_bank(EnvStore& env, uint32_t index);
