// --status: what the camera runs, what it will boot, what is installed and
// how the last run ended, as one JSON document (docs/progress.md) for the
// camera's own software. Reads only: nothing on flash, no file written.
#pragma once

#include <string>

#include "common/message.h"
#include "env/env.h"
#include "install/part_record.h"
#include "install/trial_boot.h"

// The document's format: its first field. Within a format, fields are only
// added; a field removed or given another meaning is the next format
// (docs/progress.md).
constexpr int kStatusFormat = 1;

struct StatusFacts {
  int running_bank;         // from /proc/cmdline as the installer reads it: 1, 2, or -1
  int next_bank;            // "ubi.mtd=fsN" of the loaded environment's bootargs: 1, 2, or -1
  const char* environment;  // the copy loaded ("/dev/mtd1", "/dev/mtd2"), "default", or nullptr (none)
  PartTable table;          // the partition records of that environment
  bool log_present;         // /mnt/nand/upfw.log exists
  bool log_code_known;      // its first record holds a code
  int log_code;
  char log_message[kMessageSize];  // its second record's text
  int trusted_keys;                // keys in /etc/upfw/keys, or -1 when the folder cannot be read
  char key_problem[kMessageSize];  // why not, when -1
  bool signatures_required;        // a build that refuses unsigned packages
  // Trial boots: shown only on a camera with /etc/upfw/trial-boots (usable
  // or not) or with a trial pending; otherwise the document is as before.
  bool trial_shown;
  uint32_t trial_limit;              // the file's number, 0 without a usable file
  char trial_problem[kMessageSize];  // why the file is unusable, or ""
  BootState boot_state;
};

// Gathers the facts from the loaded environment env and, through its
// platform, /proc/cmdline, the result log and the key folder. Reads only; may print the readers' own failure
// messages on standard error. Nothing on flash.
void status_gather(const EnvStore& env, StatusFacts* facts);
// The document for facts (no line end). Nothing on flash.
std::string status_document(const StatusFacts& facts);
// Gathers and prints the document and a line end on standard output.
// Nothing on flash.
void show_status(const EnvStore& env);
