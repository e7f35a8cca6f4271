// Every result the tool can end with, as data: the code, the step that
// gives it, a short name, what it means, what was written, which bank the
// next boot starts and what to do. The same rows give the result log's
// fixed texts, and docs/results.md and update(8) are checked against them
// (tests/cli/results_table_test.cc), so the camera's other software, its
// documentation and the tool read one table.
#pragma once

#include <span>
#include <string>

// The step of a run that a result comes from. A number can mean different
// things in different steps (-1 is a refusal of the compatibility check, a
// failed listing or an unreadable header), so a row is its code and its
// step.
enum class ResultStep {
  kRun,            // a run that installs nothing: displays, setters, listing, extraction, plan
  kOptions,        // reading the command line
  kWriterLock,     // taking the writer lock
  kSignature,      // the signature check
  kVersionFloor,   // the version floor check
  kCompatibility,  // the compatibility check
  kListing,        // --list
  kExtraction,     // --analysis
  kInstallation,   // --upfw
  kAiRelease,      // an installation waiting for the AI partition to unmount
  kTrialBoot,      // the trial-boots file and a pending trial, before an installation
  kConfirmation,   // --mark-good
};

// What the result log holds after a result.
enum class ResultLog {
  kNone,     // no log is written (an earlier one stays)
  kFixed,    // ResultRow::log_text, with a line end
  kOwnText,  // the step's own failure text
  kErrCode,  // "ErrCode(0x%08x) " with the code, with a line end
};

struct ResultRow {
  int code;
  ResultStep step;
  const char* name;
  ResultLog log;
  // The result log's fixed text for this code (without its line end), for
  // ResultLog::kFixed; nullptr otherwise.
  const char* log_text;
  const char* meaning;
  const char* written;
  const char* next_boot;
  const char* action;
};

// A step of one component's write or read-back: its code is combined with
// the component's bit (and kWriterFailure for the writer's steps) into the
// run's result (component_failure_code).
struct ComponentStep {
  int code;
  bool writer;  // the writer's step (0x800 added) or the read-back's
  const char* name;
  const char* meaning;
  // What the step leaves in the component's partition.
  const char* partition_state;
};

// A component's bit in a combined result.
struct ComponentRow {
  int bit;
  const char* name;
  const char* partitions;
  const char* next_boot;
  const char* action;
};

[[nodiscard]] std::span<const ResultRow> result_rows();
[[nodiscard]] std::span<const ComponentStep> component_steps();
[[nodiscard]] std::span<const ComponentRow> component_rows();
// The step's name as the table prints it ("installation", ...).
[[nodiscard]] const char* result_step_name(ResultStep step);
// The exit status of a result: its low 8 bits.
[[nodiscard]] int result_exit_status(int code);

// A combined result taken apart: the component's row and the step's row,
// or both nullptr when code is not a component's failure the tables know.
struct ComponentFailure {
  const ComponentRow* component;
  const ComponentStep* step;
};
[[nodiscard]] ComponentFailure decode_component_failure(int code);

// What a result log record means, in the table's words: its code's row and,
// where rows of several steps share the code, the one whose fixed text the
// message is, else the first of the steps that write their own text (the
// signature check, the version floor, the compatibility check, the
// extraction, in that order); or a component's failure taken apart. known
// is false for a code the table does not list. Reads only the table.
struct ResultExplanation {
  bool known;
  std::string step;  // result_step_name()
  std::string name;
  std::string meaning;
  std::string written;
  std::string next_boot;
  std::string action;
  // The running bank's kernel and root filesystem were not written: every
  // result but a failed bootloader, which is shared by both banks.
  bool running_bank_untouched;
};
[[nodiscard]] ResultExplanation explain_logged_result(int code, const char* message);
