// Live progress of one run for the camera's own software (its web page):
// one small JSON document in a file the caller names, replaced whole at
// most a few times a second. docs/progress.md describes the document.
//
// The reporter is a value that the run owns and passes down to the steps
// that move bytes; a reporter without a path does nothing at all, so a run
// without --progress writes no file and prints nothing more. Failing to
// write the document never changes the run: its steps, outputs and result
// stay the same, and the failure is reported once on standard error. The
// document only ever replaces a regular file: a link, a FIFO or a device at
// the path is left alone, and so is a folder it names that should be the
// tool's run folder (/run/upfw) but is not one only root can write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/message.h"

class Platform;

// The document's format: its first field. Within a format, fields are only
// added; a field removed or given another meaning is the next format
// (docs/progress.md).
constexpr int kProgressFormat = 1;

// What the run is doing, in run order. Each has its name in the document.
enum class ProgressPhase : uint8_t {
  kSignature,    // the package's signature (a camera with trusted keys)
  kPrecheck,     // version floor and compatibility rules
  kIntegrity,    // every component's CRC-32
  kPlan,         // records, MTD devices, boot texts, the plan, the fit
  kAiRelease,    // the AI partition unmounted and detached
  kWrite,        // a component's partition erased and written
  kReadBack,     // the same partition read back and proved
  kEnvironment,  // the partition's record, at the end the boot texts
};
constexpr int kProgressPhaseCount = 8;

enum class ProgressState : uint8_t { kRunning, kDone, kFailed };

// Cost of one byte in each phase, relative to the integrity check: on the
// virtual camera with chip timing (docs/performance.md) writing a byte takes
// about 20 times as long as proving its CRC-32 and reading it back about 6
// times. The percent moves with these weights, so it moves where the time
// goes.
constexpr uint32_t kProgressWeight[kProgressPhaseCount] = {1, 0, 1, 0, 0, 20, 6, 0};

// The shortest time between two documents; the first and the last are
// written whatever the time.
constexpr int64_t kProgressIntervalMs = 500;

// The clock is read for a byte report only once this many bytes came in
// since it was last read (a phase change always reads it): one reading per
// 16 pages, not one per page.
constexpr uint64_t kProgressClockEveryBytes = 32768;

// No component.
constexpr int kProgressNoSlot = -1;

struct ProgressReporter {
  Platform* platform;  // the run's: the document and the clock
  const char* path;    // the document's file; nullptr: no progress at all
  uint64_t seq;        // of the last document written; the first is 1
  ProgressState state;
  ProgressPhase phase;
  int slot;                             // component slot (package order) or kProgressNoSlot
  char partition[32];                   // its target partition, or ""
  uint64_t total[kProgressPhaseCount];  // bytes each phase will move
  uint64_t done[kProgressPhaseCount];   // bytes each phase has moved
  uint32_t percent;                     // never goes back; 100 only when done
  int64_t last_write_ms;                // clock of the last document; -1 none yet
  bool pending;                         // a change not yet in the document
  uint64_t unclocked;                   // bytes reported since the clock was last read
  bool failed_once;                     // a write failed and was reported
  bool refused;                         // the path is no place for the document: not tried again
  int result;                           // final only
  bool has_message;                     // final only: the result log's text
  char message[kMessageSize];
};

// A reporter for path (nullptr: off) that writes and reads its clock
// through p. Writes nothing yet.
ProgressReporter progress_make(Platform& p, const char* path);
inline bool progress_on(const ProgressReporter* r) { return r != nullptr && r->path != nullptr; }

// The bytes a phase will move (replacing an earlier estimate). Writes
// nothing.
void progress_expect(ProgressReporter* r, ProgressPhase phase, uint64_t bytes);
// Enters phase, for component slot (kProgressNoSlot: none) and its target
// partition (nullptr: none). Writes the document when the interval has
// passed (always for the first document).
void progress_enter(ProgressReporter* r, ProgressPhase phase, int slot = kProgressNoSlot,
                    const char* partition = nullptr);
// bytes more moved in the current phase. Writes the document when the
// interval has passed.
void progress_advance(ProgressReporter* r, uint64_t bytes);
// The current phase's bytes all moved (a step that reports only its end).
// Writes the document when the interval has passed.
void progress_phase_done(ProgressReporter* r);
// The run's end: state done (code 0) or failed, the result code and, when
// message is given, the result log's text. Always written; call it after
// the result log.
void progress_finish(ProgressReporter* r, int code, const char* message);

// The document as it stands (no line end). Nothing written.
std::string progress_document(const ProgressReporter& r);
// The name of a phase in the document.
const char* progress_phase_name(ProgressPhase phase);
