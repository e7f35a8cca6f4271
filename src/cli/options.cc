// Command-line options, the usage text and the boot-variable setters.
#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/status.h"
#include "common/scoped.h"
#include "common/version.h"
#include "common/words.h"
#include "env/env.h"

namespace {

constexpr char kShortOptions[] = "?vualS:N:C:D:E:W:";

// Codes of the options without a short letter.
enum OptionCode : int {
  OPT_HELP = 0,
  OPT_SHOW = 2,
  OPT_BOOTARGS = 3,
  OPT_BOOTCMD = 4,
  OPT_AUTO_DL = 5,
  OPT_AUTO_BOOT = 6,
  OPT_PRI_ADDR = 7,
  OPT_PRI_FILE = 8,
  OPT_SERVERIP = 20,
  OPT_ETH0_IP = 22,
  OPT_ETH0_MASK = 23,
  OPT_ETH0_GW = 24,
  OPT_WIFI0_IP = 26,
  OPT_WIFI0_MASK = 27,
  OPT_WIFI0_GW = 28,
  OPT_PROGRESS = 40,
  OPT_STATUS = 41,
  OPT_PLAN = 42,
  OPT_JSON = 43,
  OPT_MARK_GOOD = 44,
};

struct OptionEntry {
  const char* name;
  int has_arg;
  int code;
  const char* label;
  const char* help;
};

// In the order of the usage text.
constexpr OptionEntry kOptions[] = {
    {"help", no_argument, OPT_HELP, "", "display this help and exit"},
    {"version", no_argument, 'v', "", "output version information and exit"},
    {"show", no_argument, OPT_SHOW, "", "Show Kestranix uboot information "},
    {"upfw", no_argument, 'u', "", "Update Kestranix upgrade images"},
    {"analysis", no_argument, 'a', "", "Analysis Kestranix upgrade images"},
    {"list", no_argument, 'l', "", "List upgrade image information"},
    {"system", required_argument, 'S', "id", "Switch Kestranix System"},
    {"sn", required_argument, 'N', "sn", "Update Kestranix uboot SN "},
    {"cmdline", required_argument, 'C', "str", "Update Kestranix uboot cmdline "},
    {"bootargs", required_argument, OPT_BOOTARGS, "str", "Update Kestranix uboot bootargs "},
    {"bootcmd", required_argument, OPT_BOOTCMD, "str", "Update Kestranix uboot bootcmd "},
    {"delay", required_argument, 'D', "digit", "Update Kestranix uboot bootdelay "},
    {"auto_boot", required_argument, OPT_AUTO_BOOT, "digit", "Update Kestranix uboot load linux from nandflash or no "},
    {"auto_dl", required_argument, OPT_AUTO_DL, "digit", "Update Kestranix uboot load linux from network or no "},
    {"pri_addr", required_argument, OPT_PRI_ADDR, "hex", "Update Kestranix uboot pri_addr "},
    {"pri_file", required_argument, OPT_PRI_FILE, "str", "Update Kestranix updated file name(32bytes) "},
    {"serverip", required_argument, OPT_SERVERIP, "ip", "Update Kestranix uboot tftpd server ip "},
    {"eth0_mac", required_argument, 'E', "MAC", "Update Kestranix uboot eth0 MAC "},
    {"eth0_ip", required_argument, OPT_ETH0_IP, "ip", "Update Kestranix uboot eth0 lan ip "},
    {"eth0_mask", required_argument, OPT_ETH0_MASK, "ip", "Update Kestranix uboot eth0 lan mask "},
    {"eth0_gw", required_argument, OPT_ETH0_GW, "ip", "Update Kestranix uboot eth0 lan gw "},
    {"wifi0_mac", required_argument, 'W', "MAC", "Update Kestranix uboot wifi0 MAC "},
    {"wifi0_ip", required_argument, OPT_WIFI0_IP, "ip", "Update Kestranix uboot wifi0 ip "},
    {"wifi0_mask", required_argument, OPT_WIFI0_MASK, "ip", "Update Kestranix uboot wifi0 mask"},
    {"wifi0_gw", required_argument, OPT_WIFI0_GW, "ip", "Update Kestranix uboot wifi0 gw "},
};
constexpr int kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Options added later, for the camera's own software; not in the usage
// text, which stays as it was. Their names keep every long-option prefix
// that selected one option before they came selecting that same option:
// no earlier name starts with "pro", "st", "pl", "j" or "m", and "p" and
// "s" were already ambiguous (pri_addr, pri_file; show, system, sn,
// serverip).
constexpr OptionEntry kLaterOptions[] = {
    {"progress", required_argument, OPT_PROGRESS, "file", "Keep the installation's progress in a JSON file"},
    {"status", no_argument, OPT_STATUS, "", "Print the camera's update status as JSON"},
    {"plan", no_argument, OPT_PLAN, "", "Show what an update would do, and write nothing"},
    {"json", no_argument, OPT_JSON, "", "Print --plan's report as one JSON document"},
    {"mark-good", no_argument, OPT_MARK_GOOD, "", "Confirm a trial boot: the running system is healthy"},
};
constexpr int kLaterOptionCount = sizeof kLaterOptions / sizeof kLaterOptions[0];
constexpr int kLongOptionCount = kOptionCount + kLaterOptionCount;

constexpr uint32_t kU32Max = 0xFFFFFFFFu;
constexpr uint32_t kLow8Bits = 0xFFu;

// Setters that pass the value unchanged to one variable.
struct PlainSetter {
  int code;
  const char* variable;
  const char* failure;
};
constexpr PlainSetter kPlainSetters[] = {
    {OPT_SERVERIP, "serverip", "update tftpd ip address faild.\n"},
    {'E', "ethaddr", "update eth0 mac faild.\n"},
    {OPT_ETH0_IP, "ipaddr", "update eth0 ip address faild.\n"},
    {OPT_ETH0_MASK, "netmask", "update eth0 netmask faild.\n"},
    {OPT_ETH0_GW, "gateway", "update eth0 gateway faild.\n"},
    {'W', "wifimac", "update wifi0 mac faild.\n"},
    {OPT_WIFI0_IP, "wifiip", "update wifi0 ip address faild.\n"},
    {OPT_WIFI0_MASK, "wifinm", "update wifi0 netmask faild.\n"},
    {OPT_WIFI0_GW, "wifigw", "update wifi0 gateway faild.\n"},
};

bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// getopt_long's table from ours, ended by a zero entry.
struct LongOptions {
  struct option entries[kLongOptionCount + 1];
};
constexpr LongOptions build_long_options() {
  LongOptions t{};
  int n = 0;
  for (const OptionEntry& o : kOptions) t.entries[n++] = {o.name, o.has_arg, nullptr, o.code};
  for (const OptionEntry& o : kLaterOptions) t.entries[n++] = {o.name, o.has_arg, nullptr, o.code};
  t.entries[n] = {nullptr, 0, nullptr, 0};
  return t;
}
constexpr LongOptions kLongOptions = build_long_options();

// Every option that takes a value sets a variable, switches the bank or
// names a file to write.
bool takes_value(int code) {
  for (const OptionEntry& o : kOptions) {
    if (o.code == code) return o.has_arg == required_argument;
  }
  for (const OptionEntry& o : kLaterOptions) {
    if (o.code == code) return o.has_arg == required_argument;
  }
  return false;
}

// Options that change the environment: the setters and the bank switch
// while they are read, the confirmation of a trial boot after them
// (--auto_boot, --auto_dl and --pri_addr take a value and change nothing).
bool changes_settings(int code) {
  if (code == 'S' || code == 'N' || code == 'C' || code == 'D' || code == OPT_BOOTARGS || code == OPT_BOOTCMD ||
      code == OPT_PRI_FILE || code == OPT_MARK_GOOD) {
    return true;
  }
  for (const PlainSetter& s : kPlainSetters) {
    if (s.code == code) return true;
  }
  return false;
}

// A plan beside an option that writes is refused before any option acts,
// whatever their order; so is --json without a plan to report. The
// refusal's text, or nullptr.
const char* plan_refusal(const ParsedOptions& parsed) {
  if (!parsed.read) return "Error: no memory to read the options\n";
  if (parsed.json && !parsed.plan) return "Error: --json is the form of --plan's report and needs --plan\n";
  return parsed.plan && (parsed.takes_value || parsed.mark_good)
             ? "Error: --plan writes nothing and cannot be combined with an option that writes\n"
             : nullptr;
}

// getopt_long's diagnostics go to the stream stderr names. While it reads
// an option they are kept in memory instead, to be said when the run
// reaches that option, in their place among what the earlier options
// print. Without memory for that they go out at once.
class SaidAside {
 public:
  SaidAside() : stream_(open_memstream(&text_, &size_)) {
    if (stream_ != nullptr) {
      saved_ = stderr;
      stderr = stream_;
    }
  }
  SaidAside(const SaidAside&) = delete;
  SaidAside& operator=(const SaidAside&) = delete;
  ~SaidAside() {
    end();
    free(text_);
  }
  // Ends the keeping; what was said, or nullptr (nothing, or no memory).
  MallocPtr<char> take() {
    end();
    MallocPtr<char> said(size_ > 0 ? text_ : nullptr);
    if (size_ == 0) free(text_);
    text_ = nullptr;
    size_ = 0;
    return said;
  }

 private:
  void end() {
    if (stream_ == nullptr) return;
    stderr = saved_;
    (void)fclose(stream_);
    stream_ = nullptr;
  }
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* saved_ = nullptr;
  FILE* stream_;
};

// One parse: the command line taking shape, and whether an option failed.
struct OptionParse {
  EnvStore& env;
  CommandLine line;
  bool failed;
};

// The fields a value is cut to before it is set, as the bootloader keeps them.
constexpr size_t kSnSize = 33;
constexpr size_t kBootTextSize = 513;
constexpr size_t kBootFileSize = 33;

// Reports a failed action; parsing goes on.
void action_failed(OptionParse* parse, const char* message) {
  fputs(message, stderr);
  parse->failed = true;
}

void set_or_fail(OptionParse* parse, const char* variable, const char* value, const char* failure) {
  if (hs_setenv(parse->env, variable, value) != EnvError::kNone) action_failed(parse, failure);
}

// Sets variable to value cut to a field of size bytes (its NUL included).
template <size_t size>
void set_cut_or_fail(OptionParse* parse, const char* variable, const char* value, const char* failure) {
  char field[size];
  copy_text(field, sizeof field, value);
  set_or_fail(parse, variable, field, failure);
}

void set_delay(OptionParse* parse, const char* value) {
  char text[4];
  snprintf(text, sizeof text, "%u", option_number(value) & kLow8Bits);
  set_or_fail(parse, "bootdelay", text, "update bootdelay faild.\n");
}

bool run_plain_setter(OptionParse* parse, int code, const char* value) {
  for (const PlainSetter& s : kPlainSetters) {
    if (s.code == code) {
      set_or_fail(parse, s.variable, value, s.failure);
      return true;
    }
  }
  return false;
}

enum ActionResult { ACTION_DONE, ACTION_UNKNOWN, ACTION_REBOOTING };

// Carries out one option to its end (flash write, display, reboot command).
ActionResult run_option(OptionParse* parse, int code, const char* value) {
  CommandLine& line = parse->line;
  switch (code) {
    case OPT_HELP:
      printf("Kestranix update version: %s\n", kToolVersion);
      show_usage();
      return ACTION_DONE;
    case 'v': list_version_info(parse->env); return ACTION_DONE;
    case OPT_STATUS: show_status(parse->env); return ACTION_DONE;
    case OPT_PROGRESS: line.progress_path = value; return ACTION_DONE;
    case OPT_SHOW: show_info(parse->env); return ACTION_DONE;
    case 'u': line.install = true; return ACTION_DONE;
    case 'a': line.extract = true; return ACTION_DONE;
    case 'l': line.list = true; return ACTION_DONE;
    case OPT_PLAN: line.plan = true; return ACTION_DONE;
    case OPT_JSON: line.plan_json = true; return ACTION_DONE;
    case OPT_MARK_GOOD: line.mark_good = true; return ACTION_DONE;
    case 'S':
      // A reboot that was started ends the run: nothing may write flash
      // while the camera shuts down.
      if (switch_system(parse->env, option_number(value)) == 0) return ACTION_REBOOTING;
      action_failed(parse, "switch system faild.\n");
      return ACTION_DONE;
    case 'N': set_cut_or_fail<kSnSize>(parse, "sn", value, "update sn faild.\n"); return ACTION_DONE;
    case 'C': set_cut_or_fail<kBootTextSize>(parse, "bootargs", value, "update cmdline faild.\n"); return ACTION_DONE;
    case OPT_BOOTARGS:
      set_cut_or_fail<kBootTextSize>(parse, "bootargs", value, "update bootargs failed. \n");
      return ACTION_DONE;
    case OPT_BOOTCMD:
      set_cut_or_fail<kBootTextSize>(parse, "bootcmd", value, "update bootcmd failed. \n");
      return ACTION_DONE;
    case 'D': set_delay(parse, value); return ACTION_DONE;
    case OPT_AUTO_BOOT:
    case OPT_AUTO_DL:
    case OPT_PRI_ADDR:
      // The value is taken and converted; no variable is set for these.
      option_number(value);
      return ACTION_DONE;
    case OPT_PRI_FILE:
      set_cut_or_fail<kBootFileSize>(parse, "bootfile", value, "update pri_file faild.\n");
      return ACTION_DONE;
    default: return run_plain_setter(parse, code, value) ? ACTION_DONE : ACTION_UNKNOWN;
  }
}

// A single positional argument names the package. Cutting a longer one
// could name another file, so it is refused.
ParseResult settle_package_path(int argc, char** argv, int first, CommandLine* line) {
  if (argc - first != 1) return ParseResult::kGoOn;
  const char* path = argv[first];
  if (strlen(path) >= sizeof line->package_path) {
    fprintf(stderr, "Error: upfw file path longer than %zu characters\n", sizeof line->package_path - 1);
    return ParseResult::kFailed;
  }
  memset(line->package_path, 0, sizeof line->package_path);
  copy_text(line->package_path, sizeof line->package_path, path);
  return ParseResult::kGoOn;
}

}  // namespace

uint32_t option_number(const char* text) {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_hex_digit(p[2])) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint32_t value = 0;
  bool overflow = false;
  take_number(&p, base, SIZE_MAX, &value, &overflow);
  if (overflow) return kU32Max;  // also with a minus sign, as strtoul does
  return negative ? 0u - value : value;
}

void show_usage() {
  printf("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n");
  printf("\n");
  for (const OptionEntry& o : kOptions) {
    if (is_letter(o.code)) {
      printf("-%c ", o.code);
    } else {
      printf("   ");
    }
    printf("--%s", o.name);
    if (o.label[0] != '\0') printf(" [%s]", o.label);
    printf("\t%s\n", o.help);
  }
  printf("\n");
}

int result_code(ParseResult result) {
  switch (result) {
    case ParseResult::kGoOn: return kParseGoOn;
    case ParseResult::kFailed: return kParseFailed;
    case ParseResult::kRebooting: return kParseRebooting;
  }
  return kParseFailed;  // not reached: every result is mapped above
}

const struct option* update_long_options() { return kLongOptions.entries; }

RunWrites run_writes(const ParsedOptions& parsed) {
  // A command line that cannot be read is taken as the kind that waits for
  // no one.
  if (!parsed.read) return RunWrites::kPackage;
  // A plan writes nothing; beside an option that writes it is refused
  // before any option acts.
  if (parsed.plan || parsed.json) return RunWrites::kNothing;
  bool settings = false;
  for (int i = 0; i < parsed.count; ++i) {
    const int code = parsed.actions.get()[i].code;
    if (code == 'u' || code == 'a') return RunWrites::kPackage;
    settings = settings || changes_settings(code);
  }
  return settings ? RunWrites::kSettings : RunWrites::kNothing;
}

namespace {

// How many actions argv can hold at most: getopt_long returns one per
// character of a word of short options run together ("-vvD3"), one for a
// long option and none for any other word, so a word that starts with '-'
// gives no more than its length, any other none (counted as one).
size_t action_capacity(int argc, char** argv) {
  size_t capacity = 1;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    capacity += word != nullptr && word[0] == '-' ? strlen(word) : 1;
  }
  return capacity;
}

}  // namespace

ParsedOptions parse_command_line(int argc, char** argv) {
  ParsedOptions parsed{};
  const size_t capacity = action_capacity(argc, argv);
  parsed.actions = malloc_owned<OptionAction>(capacity);
  if (parsed.actions == nullptr) return parsed;
  parsed.read = true;
  optind = 0;  // glibc starts afresh, so every run reads its own argv
  opterr = 1;
  bool refused = false;
  int code;
  for (;;) {
    // Only the first refusal is ever said: nothing behind it is read for
    // the run, only looked at for the plan's check.
    SaidAside aside;
    code = getopt_long(argc, argv, kShortOptions, kLongOptions.entries, nullptr);
    if (code == -1) break;
    parsed.plan = parsed.plan || code == OPT_PLAN;
    parsed.json = parsed.json || code == OPT_JSON;
    parsed.takes_value = parsed.takes_value || takes_value(code);
    parsed.mark_good = parsed.mark_good || code == OPT_MARK_GOOD;
    if (refused) continue;
    if (static_cast<size_t>(parsed.count) >= capacity) {  // not reached: see action_capacity
      parsed.read = false;
      break;
    }
    parsed.actions.get()[parsed.count++] = OptionAction{code, optarg};
    if (code == '?') {
      refused = true;
      parsed.refusal_said = aside.take();
      opterr = 0;
    }
  }
  parsed.operands = optind;
  return parsed;
}

ParsedCommandLine apply_options(EnvStore& env, const ParsedOptions& parsed, int argc, char** argv) {
  OptionParse parse = {env, {}, false};
  copy_text(parse.line.package_path, sizeof parse.line.package_path, kDefaultPackagePath);
  const char* refusal = plan_refusal(parsed);
  if (refusal != nullptr) {
    fputs(refusal, stderr);
    show_usage();
    return {ParseResult::kFailed, parse.line};
  }
  bool rebooting = false;
  for (int i = 0; i < parsed.count; ++i) {
    const OptionAction& action = parsed.actions.get()[i];
    if (action.code == '?') {
      if (parsed.refusal_said != nullptr) fputs(parsed.refusal_said.get(), stderr);
    }
    const ActionResult r = action.code == '?' ? ACTION_UNKNOWN : run_option(&parse, action.code, action.value);
    if (r == ACTION_REBOOTING) {
      rebooting = true;
      break;
    }
    if (r == ACTION_UNKNOWN) {
      fputs("Error: Unknow option\n", stderr);
      parse.failed = true;
      break;
    }
  }
  if (parse.failed) {
    show_usage();
    return {ParseResult::kFailed, parse.line};
  }
  if (rebooting) return {ParseResult::kRebooting, parse.line};
  const ParseResult settled = settle_package_path(argc, argv, parsed.operands, &parse.line);
  return {settled, parse.line};
}
